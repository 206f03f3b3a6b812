// Start-up wiring: load the definitions file and give each hook its route.
#pragma once

#include <string_view>
#include <vector>

#include "webhooks/webhook.hpp"

namespace corvane {

// Loads the definitions file and registers one route per hook, in file order; returns the
// hooks, whose copies share their state arrays with the routes' handlers.
std::vector<webhook> initWebhooks(std::string_view path);

}  // namespace corvane
