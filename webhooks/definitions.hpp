// The webhook definitions file: decoding YAML text into hook records, and loading it at start-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webhooks/webhook.hpp"

namespace corvane {

// Decodes the text of a definitions file. On success each record's SwitchStates holds what the
// file gave under "switchstates" (for the debug dump); on failure, the one "yaml: ..." error text.
std::variant<std::vector<webhook>, std::string> decodeDefinitions(std::string_view text);

// The debug dump of decoded records: "[{name path 3 [0 2] []} ...]", never a secret key.
std::string renderDefinitions(const std::vector<webhook>& hooks);

// Reads and decodes the file (fatal start-up failure when that fails), writes the debug dump,
// then, record by record in file order, gives each a fresh array of NumSwitches zeros and hands
// it to registerRoute before taking the next.
void loadWebhooks(std::string_view path, const std::function<void(const webhook&)>& registerRoute);

}  // namespace corvane
