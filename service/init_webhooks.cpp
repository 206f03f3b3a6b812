// initWebhooks: the definitions loader feeding the route registration, one hook at a time.
#include "service/init_webhooks.hpp"

#include "service/routes.hpp"
#include "webhooks/definitions_load.hpp"

namespace corvane {

void initWebhooks(std::string_view path) {
    loadWebhooks(path, registerWebhookRoute);
}

}  // namespace corvane
