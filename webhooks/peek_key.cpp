// Refuses a peek key that is the secret key too.
#include "webhooks/peek_key.hpp"

namespace corvane {

std::string peekKeyProblem(const std::vector<webhook>& hooks) {
    for (const webhook& hook : hooks) {
        if (!hook.PeekKey.empty() && hook.PeekKey == hook.SecretKey)
            return "Invalid peek_key for webhook '" + hook.Name + "': it equals the secret_key";
    }
    return {};
}

}  // namespace corvane
