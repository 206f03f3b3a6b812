// The switch state body a GET answers: "[1,-2,3]\n", built fast from the states.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane {

// Appends the switch state body ("[1,-2,3]\n") for the given states.
void appendSwitchStateBody(std::string& out, std::span<const std::int64_t> states);

}  // namespace corvane
