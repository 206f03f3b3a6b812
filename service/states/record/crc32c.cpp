// CRC-32C: the table walk any processor runs, the SSE4.2 crc32 instruction where the processor
// has it (asked once, at run time), and the choice between them.
#include "service/states/record/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace corvane {
namespace {

// Slicing by eight: eight tables let the loop take eight bytes a step.
using crc_tables = std::array<std::array<std::uint32_t, 256>, 8>;

// Table 0 holds the CRC register left by one byte, without the inversions; table k holds the same
// for that byte followed by k zero bytes.
constexpr crc_tables makeCrcTables() {
    crc_tables tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // reflected polynomial is folded in without a branch. For byte 128, seven shifts leave 1
        // and the eighth step gives 0x82F63B78.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
        tables[0][byte] = crc;
    }
    for (std::size_t byte = 0; byte < 256; ++byte) {
        for (std::size_t table = 1; table < 8; ++table) {
            const std::uint32_t previous = tables[table - 1][byte];
            tables[table][byte] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

constexpr crc_tables crcTables = makeCrcTables();

#if defined(__x86_64__)
// Eight bytes per instruction, then four, two and one; the bytes may lie at any alignment.
__attribute__((target("sse4.2"))) std::uint32_t instructionCrc(std::string_view bytes,
                                                               std::uint32_t crc) {
    // Inverted here and again on return, so a finished CRC passed back in resumes the same
    // register: "ab" in one call equals "a" and then "b".
    std::uint64_t wide = ~crc;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 8; left -= 8, data += 8) {
        std::uint64_t word;
        std::memcpy(&word, data, sizeof word);
        wide = _mm_crc32_u64(wide, word);
    }
    auto state = static_cast<std::uint32_t>(wide);
    // At most seven bytes are left, so one step each of four, two and one covers them.
    if (left >= 4) {
        std::uint32_t word;
        std::memcpy(&word, data, sizeof word);
        state = _mm_crc32_u32(state, word);
        data += 4;
        left -= 4;
    }
    if (left >= 2) {
        std::uint16_t word;
        std::memcpy(&word, data, sizeof word);
        state = _mm_crc32_u16(state, word);
        data += 2;
        left -= 2;
    }
    if (left != 0) state = _mm_crc32_u8(state, static_cast<unsigned char>(*data));
    return ~state;
}
#endif

}  // namespace

std::uint32_t crc32cFromTables(std::string_view bytes, std::uint32_t crc) {
    crc = ~crc;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left >= 8) {
        // The running CRC folds into the first four bytes, which are assembled lowest first
        // whatever the processor's byte order.
        const std::uint32_t low =
            crc ^ (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                   std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
        // Each byte uses the table numbered by how many bytes follow it in this step: data[0] has
        // seven after it, data[7] none.
        crc = crcTables[7][low & 0xFF] ^ crcTables[6][(low >> 8) & 0xFF] ^
              crcTables[5][(low >> 16) & 0xFF] ^ crcTables[4][low >> 24] ^ crcTables[3][data[4]] ^
              crcTables[2][data[5]] ^ crcTables[1][data[6]] ^ crcTables[0][data[7]];
        data += 8;
        left -= 8;
    }
    for (; left > 0; --left, ++data) crc = (crc >> 8) ^ crcTables[0][(crc ^ *data) & 0xFF];
    return ~crc;
}

bool crc32cHasInstruction() {
#if defined(__x86_64__)
    // The static's initialization runs once, even when several threads make the first call
    // together.
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
#else
    return false;
#endif
}

std::uint32_t crc32cWithInstruction(std::string_view bytes, std::uint32_t crc) {
#if defined(__x86_64__)
    return instructionCrc(bytes, crc);
#else
    return crc32cFromTables(bytes, crc);
#endif
}

// Empty input returns `crc` unchanged on either path, since the two inversions cancel.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
    return crc32cHasInstruction() ? crc32cWithInstruction(bytes, crc)
                                  : crc32cFromTables(bytes, crc);
}

}  // namespace corvane
