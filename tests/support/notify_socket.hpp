// A datagram socket that stands in for the service manager's notification socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace corvane::testing {

struct notify_message {
    std::string text;
    pid_t sender = 0;  // from the credentials the kernel attaches
};

// Binds a Unix datagram socket at a path in a fresh directory, or at an abstract name; `name`
// is what NOTIFY_SOCKET must hold to reach it ("/tmp/.../notify" or "@...").
struct notify_socket {
    explicit notify_socket(bool abstract);
    ~notify_socket();
    notify_socket(const notify_socket&) = delete;
    notify_socket& operator=(const notify_socket&) = delete;

    std::string name;
    // The next datagram, or nothing once the wait has passed.
    std::optional<notify_message> receive(std::chrono::milliseconds wait) const;

private:
    int fd_ = -1;
    std::string directory_;
};

}  // namespace corvane::testing
