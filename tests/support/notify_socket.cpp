// The stand-in notification socket: bound by the test, credentials passed with each datagram.
#include "tests/support/notify_socket.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace corvane::testing {

// Binds a datagram socket under a fresh name and hands out the datagrams sent to it, each with its
// sender's process id. The constructor picks the name and asks the kernel for credentials, receive
// waits for one datagram and reads both parts, and the destructor removes whatever was put on
// disk.
notify_socket::notify_socket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Switched on before bind, so no datagram can arrive without credentials.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (abstract) {
        name = "@corvane-test-notify-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::random_device{}());
        // The "@" is copied and then overwritten with the null byte that marks an abstract
        // address. The length covers just the name, because further zero bytes would count as part
        // of it.
        std::memcpy(address.sun_path, name.data(), name.size());
        address.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    } else {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-notify-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory_ = pattern;
        name = directory_ + "/notify";
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        throw std::runtime_error("bind of " + name + " failed");
    }
}

notify_socket::~notify_socket() {
    ::close(fd_);
    if (!directory_.empty()) {
        // Closing leaves the socket file behind, so the directory is removed with it; the error
        // code keeps this from throwing in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::optional<notify_message> notify_socket::receive(std::chrono::milliseconds wait) const {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    // Zero means the wait passed and -1 an error; both give nothing.
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[4096];
    iovec piece{buffer, sizeof buffer};
    // Aligned because the CMSG macros read headers in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // After poll the read must not block, or it could outlast the wait.
    const ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    notify_message received;
    received.text.assign(buffer, static_cast<std::size_t>(got));
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials{};
            // Copied out, as the data need not be aligned for ucred.
            std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
            received.sender = credentials.pid;
        }
    }
    return received;
}

}  // namespace corvane::testing
