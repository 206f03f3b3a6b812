// runServer: from the port text to connections served on the worker threads until accepting fails.
#pragma once

#include <string_view>

namespace corvane {

// Listens on ":" + portText and serves until accepting fails; returns the process exit status
// for main.
int runServer(std::string_view portText);

}  // namespace corvane
