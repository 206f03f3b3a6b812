// Owning a file descriptor, and writing a whole buffer to one: the two system-call chores that
// the log, the state record and the memory files share.
#pragma once

#include <string_view>
#include <utility>

namespace corvane {

// Closes its descriptor when it goes; -1 holds none.
struct unique_fd {
    int fd = -1;

    unique_fd() = default;
    explicit unique_fd(int descriptor) : fd(descriptor) {}
    unique_fd(unique_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    void reset();
};

// Writes every byte, going on after partial writes and interruptions. False with errno set when
// a write fails (EIO for a write that took nothing).
bool writeAll(int fd, std::string_view bytes);

}  // namespace corvane
