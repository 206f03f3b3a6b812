// Blocking the broken-pipe signal around one call, and taking away the one that call raised.
#include "cmd/corvane-server/pipe_signal.hpp"

#include <pthread.h>

#include <ctime>

namespace corvane {

pipe_signal_block::pipe_signal_block() {
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    masked = pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous) == 0;
}

pipe_signal_block::~pipe_signal_block() {
    if (!masked) return;
    if (brokenPipe && !sigismember(&previous, SIGPIPE)) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace corvane
