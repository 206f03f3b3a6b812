// One sendfile(2) call from a file to a non-blocking socket.
#pragma once

#include <cstddef>
#include <system_error>

namespace corvane {

struct file_send_step {
    std::size_t sent = 0;     // bytes the socket took
    bool wouldBlock = false;  // the socket's buffer is full: wait until it is writable
    std::error_code error;    // the send failed, as a write to a closed or reset peer does
};

// Sends up to count bytes of file from offset on. A peer that went away is an error; the signal
// that would end the process is ignored by it (ignoreBrokenPipe, at start).
file_send_step sendFileSome(int socket, int file, std::size_t offset, std::size_t count);

}  // namespace corvane
