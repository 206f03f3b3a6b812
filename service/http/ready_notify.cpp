// Readiness for a service manager: one "READY=1" datagram once the listener takes connections.
#include "service/http/ready_notify.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace corvane {

std::optional<notify_address> notifyAddress(std::string_view value) {
    notify_address target;
    target.address.sun_family = AF_UNIX;
    // The abstract name is the bytes after '@', after a leading NUL and without a trailing one.
    const bool abstract = !value.empty() && value.front() == '@';
    if (value.size() < 2 || (!abstract && value.front() != '/')) return std::nullopt;
    if (value.size() > sizeof target.address.sun_path - (abstract ? 0 : 1)) return std::nullopt;
    std::memcpy(target.address.sun_path, value.data(), value.size());
    if (abstract) target.address.sun_path[0] = '\0';
    target.length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 0 : 1));
    return target;
}

bool notifyReady() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr) return false;
    const std::optional<notify_address> target = notifyAddress(value);
    if (!target) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    constexpr std::string_view message = "READY=1";
    const ssize_t sent =
        ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&target->address), target->length);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

}  // namespace corvane
