// Keeping the broken-pipe signal away from one call that has no MSG_NOSIGNAL (a write to a pipe,
// sendfile to a socket): a reader that went away must not end the process.
#pragma once

#include <signal.h>

namespace corvane {

// Blocks SIGPIPE for the calling thread while it lives. If the guarded call failed with EPIPE
// (say so with brokenPipe), the signal it raised is taken away before the old mask returns; a
// signal already pending from before belongs to someone else and stays.
struct pipe_signal_block {
    pipe_signal_block();
    ~pipe_signal_block();
    pipe_signal_block(const pipe_signal_block&) = delete;
    pipe_signal_block& operator=(const pipe_signal_block&) = delete;

    bool brokenPipe = false;

private:
    sigset_t pipeSignal;
    sigset_t previous;
    bool masked = false;
};

}  // namespace corvane
