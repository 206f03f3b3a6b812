// Loading the webhook definitions file at start-up.
#pragma once

#include <functional>
#include <string_view>

#include "webhooks/webhook.hpp"

namespace corvane {

// Reads and decodes the file (fatal start-up failure when that fails), writes the debug dump,
// then, record by record in file order, gives each a fresh array of NumSwitches zeros and hands
// it to registerRoute before taking the next.
void loadWebhooks(std::string_view path, const std::function<void(const webhook&)>& registerRoute);

}  // namespace corvane
