// Hook routes: "/" + Path on the process router, with the hook's handler.
#include "service/routes.hpp"

#include "service/router.hpp"
#include "service/webhook_handler.hpp"

namespace corvane {

void registerWebhookRoute(const webhook& hook) {
    registerPattern(processRouter(), "/" + hook.Path, makeWebhookHandler(hook));
}

}  // namespace corvane
