// Start-up wiring between the definitions loader and the router.
#include "service/routes.hpp"

#include "service/router.hpp"
#include "service/webhook_handler.hpp"
#include "webhooks/definitions_load.hpp"

namespace corvane {

void registerWebhookRoute(const webhook& hook) {
    registerPattern(processRouter(), "/" + hook.Path, makeWebhookHandler(hook));
}

void initWebhooks(std::string_view path) { loadWebhooks(path, registerWebhookRoute); }

}  // namespace corvane
