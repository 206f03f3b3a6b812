// Loading the webhook definitions file at start-up.
#pragma once

#include <functional>
#include <string_view>

#include "webhooks/webhook.hpp"

namespace corvane {

// Reads and decodes the file (fatal start-up failure when that fails), writes the debug dump,
// checks the limits (switch counts, momentary indexes), then, in file order, drops each
// definition's decoded states and hands it to registerRoute, which makes its bank, before taking
// the next.
void loadWebhooks(std::string_view path, const std::function<void(const webhook&)>& registerRoute);

}  // namespace corvane
