// A hook's rendered states as its GETs share them: in memory, or when large in a sealed memfd.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "service/states/sealed_memfd.hpp"

namespace corvane {

// From this length on a body is kept in a sealed memory file and sent with sendfile, which
// spares the copy from user space into the socket. Measured on loopback with 4 workers:
// sendfile 0.85x a plain write at 8 and 16 KB, 1.2x at 32 KB, 1.6x at 64 KB, 2x at 128 KB.
inline constexpr std::size_t sealedBodyLength = 32 * 1024;

// Immutable once made, so sends on any thread may hold it unlocked.
struct rendered_body {
    std::string text;                  // the body, unless it lies in file
    std::optional<sealed_memfd> file;  // the body, sealed, when it is long enough and the system
                                       // gives a memory file; text is then empty

    std::size_t size() const { return file ? file->size : text.size(); }
};

// Keeps the body: a long one in a sealed memory file where one can be had (its text freed, so
// it is held once), anything else as text.
std::shared_ptr<const rendered_body> keepRenderedBody(std::string text);

}  // namespace corvane
