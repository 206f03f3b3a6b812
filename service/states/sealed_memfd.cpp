// Writing a body once into a memory file and sealing it, so sends may share it unlocked.
#include "service/states/sealed_memfd.hpp"

#include <fcntl.h>
#include <sys/mman.h>

namespace corvane {

std::optional<sealed_memfd> sealInMemfd(std::string_view bytes) {
    sealed_memfd made{unique_fd(::memfd_create("corvane-body", MFD_CLOEXEC | MFD_ALLOW_SEALING)),
                      bytes.size()};
    if (made.fd() < 0 || !writeAll(made.fd(), bytes)) return std::nullopt;
    // Sealed, the file is the body for good: no one holding the descriptor can alter what a
    // send in progress reads.
    constexpr int seals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    if (::fcntl(made.fd(), F_ADD_SEALS, seals) != 0) return std::nullopt;
    if ((::fcntl(made.fd(), F_GET_SEALS) & seals) != seals) return std::nullopt;
    return made;
}

}  // namespace corvane
