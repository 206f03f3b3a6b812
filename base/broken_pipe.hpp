// The broken-pipe signal, ignored by the whole process: a peer or log reader that went away
// makes a write fail with EPIPE instead of ending the process.
#pragma once

namespace corvane {

// Sets SIGPIPE to be ignored by the process. The disposition is process-wide, so every send,
// sendfile and write on every thread, with or without MSG_NOSIGNAL, then reports a reader that
// went away as EPIPE, whatever the call returns: the kernel raises the signal for the failed
// part of a sendfile that still returns the bytes it moved, and an ignored signal is discarded
// when raised. Called first in main, before any thread starts or any descriptor is written.
void ignoreBrokenPipe();

}  // namespace corvane
