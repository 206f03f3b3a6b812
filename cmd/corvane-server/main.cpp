// The process entry: settings, then the hooks with their banks and routes, the state record, the
// listener.
#include <string>
#include <vector>

#include "base/broken_pipe.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "service/hooks/init_webhooks.hpp"
#include "service/http/connection/worker.hpp"
#include "service/http/metrics_listener.hpp"
#include "service/http/server.hpp"
#include "service/states/durable_states.hpp"

int main() {
    // First, before any thread or write: no send path of any thread can then be ended by a
    // reader that went away.
    corvane::ignoreBrokenPipe();
    namespace settings = corvane::settings;
    settings::bindEnv("Debug", "DEBUG");
    settings::bindEnv("WebhookFile", "WEBHOOK_CONFIG_FILE");
    settings::bindEnv("ListenPort", "PORT");
    settings::bindEnv("StateDir", "WEBHOOK_STATE_DIR");
    settings::bindEnv("MetricsPort", "METRICS_PORT");
    settings::setDefault("ListenPort", std::string("7200"));
    settings::setDefault("WebhookFile", std::string("./webhooks.yaml"));
    settings::setDefault("Debug", false);

    const auto banks = corvane::initWebhooks(settings::getString("WebhookFile"));
    // Unset or empty: states live in memory only, and no file is read or written for them.
    corvane::state_record_handle record;
    if (const std::string dir = settings::getString("StateDir"); !dir.empty()) {
        // One log per worker: the CPUs the process may run on, not those the host has.
        record = corvane::openDurableStates(dir, banks, corvane::workerCount());
    }
    // Unset or empty: no second port opens.
    corvane::metrics_listener metrics;
    if (const std::string port = settings::getString("MetricsPort"); !port.empty()) {
        if (const std::string reason = corvane::startMetricsListener(metrics, port, record.get());
            !reason.empty()) {
            corvane::logLine("Failed to listen on :%s: %s", port, reason);
            return 2;
        }
    }
    // The record closes after runServer has stopped its workers, so after the last request.
    return corvane::runServer(settings::getString("ListenPort"));
}
