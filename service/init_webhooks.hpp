// Start-up wiring: load the definitions file and give each hook its route.
#pragma once

#include <string_view>

namespace corvane {

// Loads the definitions file and registers one route per hook, in file order.
void initWebhooks(std::string_view path);

}  // namespace corvane
