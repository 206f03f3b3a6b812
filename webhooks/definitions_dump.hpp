// The debug dump of decoded webhook definitions.
#pragma once

#include <string>
#include <vector>

#include "webhooks/webhook.hpp"

namespace corvane {

// The debug dump of decoded definitions: "[{name path 3 [0 2] []} ...]", never a secret key.
std::string renderDefinitions(const std::vector<webhook>& hooks);

}  // namespace corvane
