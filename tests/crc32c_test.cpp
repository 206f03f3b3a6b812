// CRC-32C: known check values, pieces continued, and the instruction held to the tables.
#include "service/states/record/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using corvane::crc32c;
using corvane::crc32cFromTables;
using corvane::crc32cHasInstruction;
using corvane::crc32cWithInstruction;

std::string bytesOf(std::initializer_list<int> values) {
    std::string out;
    for (const int value : values) out.push_back(static_cast<char>(value));
    return out;
}

// A count of 32 gives the bytes 0x00 to 0x1F; descending gives the same bytes from 0x1F down.
std::string ascending(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(i));
    return out;
}

std::string descending(int count) {
    std::string out;
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<char>(i));
    return out;
}

struct known_value {
    std::string name;
    std::string bytes;
    std::uint32_t crc;
};

// The check value of the CRC catalogue and the iSCSI test patterns.
std::vector<known_value> knownValues() {
    return {
        {"empty", "", 0x00000000u},
        {"check string", "123456789", 0xE3069283u},
        {"32 zero bytes", std::string(32, '\0'), 0x8A9136AAu},
        {"32 bytes of ones", std::string(32, '\xFF'), 0x62A8AB43u},
        {"32 ascending bytes", ascending(32), 0x46DD794Eu},
        {"32 descending bytes", descending(32), 0x113FDB5Cu},
        {"one byte", bytesOf({0x61}), 0xC1D04330u},
    };
}

// Each way the checksum is computed, by name; the instruction only where the processor has it.
std::vector<std::pair<std::string, std::uint32_t (*)(std::string_view, std::uint32_t)>> ways() {
    // A function pointer carries no default argument, so calls through this list have to pass the
    // starting value, 0 for a new checksum.
    std::vector<std::pair<std::string, std::uint32_t (*)(std::string_view, std::uint32_t)>> all{
        {"chosen", &crc32c}, {"tables", &crc32cFromTables}};
    // Running the instruction on a processor that lacks it would end the process, so it is listed
    // only after this check.
    if (crc32cHasInstruction()) all.emplace_back("instruction", &crc32cWithInstruction);
    return all;
}

TEST(Crc32c, EveryWayGivesTheKnownValues) {
    for (const auto& [way, compute] : ways()) {
        for (const known_value& known : knownValues())
            EXPECT_EQ(compute(known.bytes, 0), known.crc) << way << ": " << known.name;
    }
}

TEST(Crc32c, EveryWayContinuesAcrossPieces) {
    const std::string text = "a longer text whose pieces are checked one after the other";
    for (const auto& [way, compute] : ways()) {
        // The checksum of the first piece is the starting value for the second, with no adjustment
        // in between. Both ends are included, so an empty piece must hand its starting value back
        // unchanged.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            EXPECT_EQ(compute(text.substr(cut), compute(text.substr(0, cut), 0)), crc32c(text))
                << way << ", cut at " << cut;
        }
    }
}

// Lengths around the eight-byte steps and starts at every alignment, over random bytes.
TEST(Crc32c, TheInstructionAgreesWithTheTablesOnAnyBytesAndAlignment) {
    if (!crc32cHasInstruction()) GTEST_SKIP() << "this processor has no crc32 instruction";
    // A fixed seed gives the same bytes and starting values on every run, so a failure can be
    // repeated.
    std::mt19937 random(28);
    std::string bytes(4200, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    // Sixteen starts in a row meet each alignment to eight bytes twice, wherever the string's
    // buffer lies. Lengths up to 80 cover zero to ten whole steps with every remainder from 0 to
    // 7.
    for (std::size_t start = 0; start < 16; ++start) {
        for (std::size_t length = 0; length <= 80; ++length) {
            const std::string_view piece = std::string_view(bytes).substr(start, length);
            // Random starting values cover continuing from an earlier checksum, not just beginning
            // at 0.
            const std::uint32_t seed = random();
            ASSERT_EQ(crc32cWithInstruction(piece, seed), crc32cFromTables(piece, seed))
                << "start " << start << ", length " << length;
        }
    }
    // The whole 4200 bytes make one run far longer than the pieces above.
    EXPECT_EQ(crc32cWithInstruction(bytes, 0), crc32cFromTables(bytes, 0));
    EXPECT_EQ(crc32c(bytes), crc32cFromTables(bytes));
}

}  // namespace
