// sendfile(2) has no MSG_NOSIGNAL: the broken-pipe signal is blocked for the call and, when the
// call raised it, taken away before the old mask returns.
#include "service/file_send.hpp"

#include <signal.h>
#include <sys/sendfile.h>

#include <cerrno>

namespace corvane {

file_send_step sendFileSome(int socket, int file, std::size_t offset, std::size_t count) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous) == 0;
    auto at = static_cast<off_t>(offset);
    ssize_t sent = 0;
    do {
        sent = ::sendfile(socket, file, &at, count);
    } while (sent < 0 && errno == EINTR);
    const int failure = sent < 0 ? errno : 0;
    if (masked) {
        // A signal pending from before the call belongs to someone else and stays.
        if (failure == EPIPE && !sigismember(&previous, SIGPIPE)) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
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
