// The definitions file as start-up takes it, with each failure as the message start-up logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webhooks/webhook.hpp"

namespace corvane {

struct definitions_read {
    std::vector<webhook> hooks;  // as decoded, in file order; empty when `failure` is set
    // Empty on success; otherwise "Couldn't read config file: ..." or
    // "Couldn't parse webhook file: ...".
    std::string failure;
};

// Reads the whole file at the path, exactly as passed, and decodes it.
definitions_read readDefinitions(std::string_view path);

// The failure that registering the hooks' routes in file order meets first: a pattern "/" +
// Path registered twice gives "http: multiple registrations for /PATH". Empty when none.
std::string repeatedPathProblem(const std::vector<webhook>& hooks);

}  // namespace corvane
