// Start-up wiring: load the definitions and give each hook its route.
#pragma once

#include <string_view>

#include "webhooks/webhook.hpp"

namespace corvane {

// Registers "/" + Path with the hook's handler on the process router; a repeated pattern is a
// fatal start-up failure ("http: multiple registrations for " + pattern).
void registerWebhookRoute(const webhook& hook);

// Loads the definitions file and registers one route per hook, in file order.
void initWebhooks(std::string_view path);

}  // namespace corvane
