// Decoding the text of a webhook definitions file into hook definitions.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webhooks/webhook.hpp"

namespace corvane {

// Decodes the text of a definitions file. On success each definition's SwitchStates holds what the
// file gave under "switchstates" (for the debug dump); on failure, the one "yaml: ..." error text.
std::variant<std::vector<webhook>, std::string> decodeDefinitions(std::string_view text);

}  // namespace corvane
