// Closing an owned descriptor and the loop that writes a whole buffer.
#include "base/descriptor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace corvane {

void unique_fd::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace corvane
