// Storage for one request's header fields: a small buffer first, then the heap, where every
// block goes back as soon as the fields let it go.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>

namespace corvane {

// A head of usual size is parsed without touching the heap. What does not fit comes from the
// heap and is freed when the fields drop it, so a long target the connection lets go of before
// its answer is sent is not held while a client takes its time reading.
class field_arena final : public std::pmr::memory_resource {
public:
    field_arena() = default;
    field_arena(const field_arena&) = delete;
    field_arena& operator=(const field_arena&) = delete;

    // Starts the buffer over; nothing allocated from it may still be in use.
    void release() noexcept { used = 0; }

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    alignas(std::max_align_t) std::array<std::byte, 1024> storage;
    std::size_t used = 0;
};

}  // namespace corvane
