// A body kept in a sealed memory file, so that sends can hand its pages to the socket (sendfile).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/descriptor.hpp"

namespace corvane {

// Owns the descriptor of a memory file whose bytes can no longer change, grow or shrink.
struct sealed_memfd {
    unique_fd file;
    std::size_t size = 0;

    int fd() const { return file.fd; }
};

// A sealed memory file holding these bytes; none where the system refuses one (no memfd or no
// sealing, as under some sandboxes and old kernels, or no descriptor left).
std::optional<sealed_memfd> sealInMemfd(std::string_view bytes);

}  // namespace corvane
