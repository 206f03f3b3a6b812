// The read path: an authenticated GET writes the hook's states, then resets its momentary switches.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/exchange.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// Appends the switch state body ("[1,-2,3]\n") for the given states.
void appendSwitchStateBody(std::string& out, std::span<const std::int64_t> states);

// Writes the states as one body and, if that write succeeded, resets each momentary switch to 0;
// a hook with momentary switches keeps its lock from the copy of its states to the reset.
void webhookRead(const webhook& hook, answer_writer& answer, const request& req);

}  // namespace corvane
