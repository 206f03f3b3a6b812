// The listener: accepts connections on ":" + ListenPort and serves them with the router.
#pragma once

namespace corvane {

// Serves until the listener fails; returns the process exit status for main.
int runServer();

}  // namespace corvane
