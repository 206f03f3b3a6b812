// The process entry: settings, then the hooks and their routes, then the listener.
#include "cmd/corvane-server/settings.hpp"
#include "service/init_webhooks.hpp"
#include "service/server.hpp"

int main() {
    namespace settings = corvane::settings;
    settings::bindEnv("Debug", "DEBUG");
    settings::bindEnv("WebhookFile", "WEBHOOK_CONFIG_FILE");
    settings::bindEnv("ListenPort", "PORT");
    settings::setDefault("ListenPort", std::string("7200"));
    settings::setDefault("WebhookFile", std::string("./webhooks.yaml"));
    settings::setDefault("Debug", false);

    corvane::initWebhooks(settings::getString("WebhookFile"));
    return corvane::runServer(settings::getString("ListenPort"));
}
