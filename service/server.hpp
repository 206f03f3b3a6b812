// The server: the listener on the main thread and the workers that serve its connections.
#pragma once

#include <string_view>

namespace corvane {

// Listens on ":" + portText and serves until accepting fails; returns the process exit status
// for main.
int runServer(std::string_view portText);

}  // namespace corvane
