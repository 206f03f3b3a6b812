// Hook routes: the pattern of each hook, registered with its handler on the process router.
#pragma once

#include "webhooks/webhook.hpp"

namespace corvane {

// Registers "/" + Path with the hook's handler on the process router; a repeated pattern is a
// fatal start-up failure ("http: multiple registrations for " + pattern).
void registerWebhookRoute(const webhook& hook);

}  // namespace corvane
