// One sendfile(2) call. It takes no MSG_NOSIGNAL; the process ignores the broken-pipe signal, so
// a peer that went away is an error value here, even when the call moved some bytes first.
#include "service/http/answer/file_send.hpp"

#include <sys/sendfile.h>

#include <cerrno>

namespace corvane {

file_send_step sendFileSome(int socket, int file, std::size_t offset, std::size_t count) {
    auto at = static_cast<off_t>(offset);
    ssize_t sent = 0;
    do {
        sent = ::sendfile(socket, file, &at, count);
    } while (sent < 0 && errno == EINTR);
    const int failure = sent < 0 ? errno : 0;
    file_send_step step;
    if (sent > 0) {
        step.sent = static_cast<std::size_t>(sent);
    } else if (failure == EAGAIN || failure == EWOULDBLOCK) {
        step.wouldBlock = true;
    } else if (failure != 0) {
        step.error = std::error_code(failure, std::system_category());
    } else if (count != 0) {
        // The file ended early: a sealed file cannot shrink, so this is an I/O fault.
        step.error = std::make_error_code(std::errc::io_error);
    }
    return step;
}

}  // namespace corvane
