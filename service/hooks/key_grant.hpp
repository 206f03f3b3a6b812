// What the key a request carries lets it do with a hook: everything, read only, or nothing.
#pragma once

#include <string_view>

#include "webhooks/webhook.hpp"

namespace corvane {

enum class key_grant {
    none,    // no key, or one that is neither of the hook's
    secret,  // the secret key: reads take momentary values, writes store
    peek,    // the peek key: reads take nothing, writes are refused
};

// Checks the provided key, still encoded as the query carries it, against both of the hook's keys,
// each in constant time and, where the hook has a peek key, always both, so the time taken tells
// neither which key matched nor how much of one.
key_grant keyGrant(std::string_view provided, const webhook& hook);

}  // namespace corvane
