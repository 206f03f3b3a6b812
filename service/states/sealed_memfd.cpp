// Writing a body once into a memory file and sealing it, so sends may share it unlocked.
#include "service/states/sealed_memfd.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvane {

sealed_memfd::sealed_memfd(sealed_memfd&& other) noexcept
    : fd(std::exchange(other.fd, -1)), size(std::exchange(other.size, 0)) {}

sealed_memfd& sealed_memfd::operator=(sealed_memfd&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

sealed_memfd::~sealed_memfd() {
    if (fd >= 0) ::close(fd);
}

std::optional<sealed_memfd> sealInMemfd(std::string_view bytes) {
    const int descriptor = ::memfd_create("corvane-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0) return std::nullopt;
    sealed_memfd file(descriptor, bytes.size());
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t written = ::write(descriptor, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Sealed, the file is the body for good: no one holding the descriptor can alter what a
    // send in progress reads.
    constexpr int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    if (::fcntl(descriptor, F_ADD_SEALS, seals) != 0) return std::nullopt;
    if ((::fcntl(descriptor, F_GET_SEALS) & seals) != seals) return std::nullopt;
    return file;
}

}  // namespace corvane
