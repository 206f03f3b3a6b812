// Start-up wiring: load the definitions file and give each hook its bank and route.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "service/states/switch_bank.hpp"

namespace corvane {

// Loads the definitions file and registers one route per hook, in file order; returns the
// hooks' banks, which the routes' handlers share.
std::vector<std::shared_ptr<switch_bank>> initWebhooks(std::string_view path);

}  // namespace corvane
