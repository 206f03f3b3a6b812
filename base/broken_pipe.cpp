// Ignoring SIGPIPE for the whole process.
#include "base/broken_pipe.hpp"

#include <signal.h>

namespace corvane {

void ignoreBrokenPipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Fails only for a signal number that does not exist.
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace corvane
