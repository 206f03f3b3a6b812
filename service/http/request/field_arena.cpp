// Header-field storage: bump allocation in the connection's buffer, the heap past it.
#include "service/http/request/field_arena.hpp"

#include <cstdint>
#include <new>

namespace corvane {

void* field_arena::do_allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t start = (used + alignment - 1) / alignment * alignment;
    if (alignment <= alignof(std::max_align_t) && start <= storage.size() &&
        bytes <= storage.size() - start) {
        used = start + bytes;
        return storage.data() + start;
    }
    return ::operator new(bytes, std::align_val_t(alignment));
}

void field_arena::do_deallocate(void* p, std::size_t, std::size_t alignment) {
    // Space in the buffer comes back only with release().
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto first = reinterpret_cast<std::uintptr_t>(storage.data());
    if (at >= first && at < first + storage.size()) return;
    // Unsized: clang leaves sized deallocation off unless asked (-fsized-deallocation).
    ::operator delete(p, std::align_val_t(alignment));
}

}  // namespace corvane
