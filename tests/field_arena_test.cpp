// The storage of a request's header fields: its buffer first, then the heap, freed block by block.
#include "service/http/request/field_arena.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "service/http/request/request_fields.hpp"

namespace {
// Bytes the arena holds from the heap now: it takes them with the aligned operator new, which
// this test program counts. Each block's size is kept beside its address, without allocating,
// since the arena gives blocks back without their size.
std::size_t heapBytes = 0;
struct heap_block {
    void* at = nullptr;
    std::size_t bytes = 0;
};
std::array<heap_block, 256> heapBlocks;

void forget(void* p) {
    for (heap_block& block : heapBlocks) {
        if (block.at != p) continue;
        heapBytes -= block.bytes;
        block = {};
        return;
    }
}
}  // namespace

void* operator new(std::size_t bytes, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    for (heap_block& block : heapBlocks) {
        if (block.at != nullptr) continue;
        block = {p, bytes};
        heapBytes += bytes;
        break;
    }
    return p;
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    forget(p);
    std::free(p);
}

void operator delete(void* p, std::align_val_t) noexcept {
    forget(p);
    std::free(p);
}

namespace {

bool inside(const corvane::field_arena& arena, const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto first = reinterpret_cast<std::uintptr_t>(&arena);
    return at >= first && at < first + sizeof arena;
}

TEST(FieldArena, SmallBlocksComeFromTheBufferUntilItIsFullThenTheHeap) {
    corvane::field_arena arena;
    void* first = arena.allocate(100, 8);
    void* second = arena.allocate(100, 16);
    EXPECT_TRUE(inside(arena, first));
    EXPECT_TRUE(inside(arena, second));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % 16, 0u);
    // Past what the buffer holds: the heap, and back to it when let go (ASan sees a wrong free).
    void* large = arena.allocate(64 * 1024, 8);
    EXPECT_FALSE(inside(arena, large));
    arena.deallocate(large, 64 * 1024, 8);
    arena.deallocate(second, 100, 16);
    arena.deallocate(first, 100, 8);
    // Starting over hands out the buffer from its beginning again.
    arena.release();
    EXPECT_EQ(arena.allocate(100, 8), first);
}

TEST(FieldArena, FieldsThatDropALongTargetGiveItBackAtOnce) {
    corvane::field_arena arena;
    const std::string target = "/h?" + std::string(64000, '&');
    {
        boost::beast::http::request_header<corvane::request_fields> head{
            corvane::request_allocator(&arena)};
        head.target(target);
        head.set("Host", "s");
        EXPECT_FALSE(inside(arena, head.target().data()));
        EXPECT_GT(heapBytes, target.size());
        EXPECT_TRUE(inside(arena, head.find("Host")->value().data()));
        // The connection drops the target and the fields once the answer is made, while the
        // parser that holds them lives on until the next request.
        head.target({});
        head.clear();
        EXPECT_EQ(heapBytes, 0u);
    }
    arena.release();
}

}  // namespace
