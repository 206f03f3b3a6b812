// Hook routes: "/" + Path on the process router, with the hook's handler.
#include "service/hooks/routes.hpp"

#include "service/http/router.hpp"
#include "service/hooks/webhook_handler.hpp"

namespace corvane {

void registerWebhookRoute(const webhook& hook) {
    registerPattern(processRouter(), "/" + hook.Path, makeWebhookHandler(hook));
}

}  // namespace corvane
