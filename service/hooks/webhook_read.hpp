// The read path: an authenticated GET answers the hook's states, taking its momentary values.
#pragma once

#include <string_view>

#include "service/http/exchange.hpp"
#include "service/states/switch_bank.hpp"

namespace corvane {

// Puts the bank's body into the answer, with the take of its momentary values when there is
// one (settled by settleAnswer after the delivery); a take the record refuses gets the 503.
void webhookRead(switch_bank& bank, std::string_view hookName, answer_value& answer);

}  // namespace corvane
