// Hook routes: the pattern of each hook, registered with its handler on the process router.
#pragma once

#include <memory>

#include "service/states/switch_bank.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// Registers "/" + Path with a handler holding the hook's new bank on the process router, and
// returns the bank. A repeated pattern is a fatal start-up failure ("http: multiple
// registrations for " + pattern), and so is a bank that cannot be had (the memory line of
// switchMemoryProblem).
std::shared_ptr<switch_bank> registerWebhookRoute(const webhook& hook);

}  // namespace corvane
