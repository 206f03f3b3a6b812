// Both keys of a hook checked, one after the other, whatever the first gave.
#include "service/hooks/key_grant.hpp"

#include "service/hooks/query.hpp"

namespace corvane {

key_grant keyGrant(std::string_view provided, const webhook& hook) {
    const bool secret = encodedKeyMatches(provided, hook.SecretKey);
    // A hook without a peek key skips the second check: the time then tells only that the hook
    // has none, which grants nothing.
    const bool peek = !hook.PeekKey.empty() && encodedKeyMatches(provided, hook.PeekKey);
    // Start-up refuses a peek key equal to the secret key, so at most one of them holds.
    if (secret) return key_grant::secret;
    if (peek) return key_grant::peek;
    return key_grant::none;
}

}  // namespace corvane
