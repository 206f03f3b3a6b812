// initWebhooks: the definitions loader feeding the route registration, one hook at a time.
#include "service/hooks/init_webhooks.hpp"

#include "service/hooks/routes.hpp"
#include "webhooks/definitions_load.hpp"

namespace corvane {

std::vector<std::shared_ptr<switch_bank>> initWebhooks(std::string_view path) {
    std::vector<std::shared_ptr<switch_bank>> banks;
    loadWebhooks(path,
                 [&banks](const webhook& hook) { banks.push_back(registerWebhookRoute(hook)); });
    return banks;
}

}  // namespace corvane
