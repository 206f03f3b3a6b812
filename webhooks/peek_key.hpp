// The start-up rule for a hook's read-only key.
#pragma once

#include <string>
#include <vector>

#include "webhooks/webhook.hpp"

namespace corvane {

// The log message for the first hook, in order, whose peek key equals its secret key (a key
// that could then both read and write, which the peek key must never do). Empty when none
// does. Names hooks by Name only, never by a key.
std::string peekKeyProblem(const std::vector<webhook>& hooks);

}  // namespace corvane
