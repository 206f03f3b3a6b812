// initWebhooks: the definitions loader feeding the route registration, one hook at a time.
#include "service/hooks/init_webhooks.hpp"

#include "service/hooks/routes.hpp"
#include "webhooks/definitions_load.hpp"

namespace corvane {

std::vector<webhook> initWebhooks(std::string_view path) {
    std::vector<webhook> hooks;
    loadWebhooks(path, [&hooks](const webhook& hook) {
        registerWebhookRoute(hook);
        hooks.push_back(hook);
    });
    return hooks;
}

}  // namespace corvane
