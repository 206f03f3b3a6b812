// The limits a hook definition must keep before its switch bank is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webhooks/webhook.hpp"

namespace corvane {

// The installed memory, in bytes; the largest value when it cannot be told.
std::uint64_t physicalMemoryBytes();

// The log message for the first hook, in order, whose array cannot or must not be built: a
// negative NumSwitches, arrays that together need more than memoryBytes, or a momentary switch
// outside 0 to NumSwitches - 1. Empty when every hook keeps the limits. Names hooks by Name only.
std::string switchLimitProblem(const std::vector<webhook>& hooks, std::uint64_t memoryBytes);

// The message for an array that could not be allocated after all.
std::string switchMemoryProblem(const webhook& hook);

}  // namespace corvane
