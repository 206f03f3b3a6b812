// Hook routes: "/" + Path on the process router, with the hook's handler and its bank.
#include "service/hooks/routes.hpp"

#include <new>
#include <stdexcept>

#include "base/log.hpp"
#include "service/hooks/webhook_handler.hpp"
#include "service/http/router.hpp"
#include "webhooks/hook_limits.hpp"

namespace corvane {

std::shared_ptr<switch_bank> registerWebhookRoute(const webhook& hook) {
    webhook_handler handler;
    try {
        handler = makeWebhookHandler(hook);
    } catch (const std::bad_alloc&) {
        fatal("%s", switchMemoryProblem(hook));
    } catch (const std::length_error&) {
        fatal("%s", switchMemoryProblem(hook));
    }
    std::shared_ptr<switch_bank> bank = handler.bank;
    registerPattern(processRouter(), "/" + hook.Path, std::move(handler));
    return bank;
}

}  // namespace corvane
