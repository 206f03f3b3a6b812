// A body kept in a sealed memory file, so that sends can hand its pages to the socket (sendfile).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane {

// Owns the descriptor of a memory file whose bytes can no longer change, grow or shrink.
struct sealed_memfd {
    int fd = -1;
    std::size_t size = 0;

    sealed_memfd() = default;
    sealed_memfd(int descriptor, std::size_t length) : fd(descriptor), size(length) {}
    sealed_memfd(sealed_memfd&& other) noexcept;
    sealed_memfd& operator=(sealed_memfd&& other) noexcept;
    sealed_memfd(const sealed_memfd&) = delete;
    sealed_memfd& operator=(const sealed_memfd&) = delete;
    ~sealed_memfd();
};

// A sealed memory file holding these bytes; none where the system refuses one (no memfd or no
// sealing, as under some sandboxes and old kernels, or no descriptor left).
std::optional<sealed_memfd> sealInMemfd(std::string_view bytes);

}  // namespace corvane
