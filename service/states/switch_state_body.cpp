// The switch state body: decimal integers written through tables and a stack block, because a
// large hook's body is built under its lock.
#include "service/states/switch_state_body.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace corvane {

namespace {

// Longest entry: a minus sign, 19 digits, and the comma after it.
constexpr std::size_t longestEntry = 21;

constexpr std::array<char, 200> digitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

void writePair(char* out, std::uint64_t below100) {
    std::memcpy(out, &digitPairs[2 * below100], 2);
}

// Exactly eight digits, leading zeros included; the four pairs do not depend on each other.
void writeEightDigits(char* out, std::uint64_t below100M) {
    const std::uint64_t high = below100M / 10000;
    const std::uint64_t low = below100M % 10000;
    writePair(out, high / 100);
    writePair(out + 2, high % 100);
    writePair(out + 4, low / 100);
    writePair(out + 6, low % 100);
}

// Up to eight digits without leading zeros; returns the end.
char* writeShort(char* out, std::uint64_t below100M) {
    if (below100M < 10) {
        *out = static_cast<char>('0' + below100M);
        return out + 1;
    }
    const int digits = 2 + (below100M >= 100) + (below100M >= 1000) + (below100M >= 10000) +
                       (below100M >= 100000) + (below100M >= 1000000) + (below100M >= 10000000);
    char* cursor = out + digits;
    while (below100M >= 100) {
        cursor -= 2;
        writePair(cursor, below100M % 100);
        below100M /= 100;
    }
    if (below100M >= 10) {
        writePair(cursor - 2, below100M);
    } else {
        cursor[-1] = static_cast<char>('0' + below100M);
    }
    return out + digits;
}

// The decimal text of every number below 10,000, left-aligned in four bytes, and its length:
// 50 KB that turn most states into one load and one store.
struct short_number_texts {
    std::array<std::array<char, 4>, 10000> text{};
    std::array<std::uint8_t, 10000> length{};
};

constexpr short_number_texts shortNumbers = [] {
    short_number_texts table;
    for (int value = 0; value < 10000; ++value) {
        char digits[4] = {};
        int count = 0;
        for (int rest = value;; rest /= 10) {
            digits[count++] = static_cast<char>('0' + rest % 10);
            if (rest < 10) break;
        }
        for (int i = 0; i < count; ++i)
            table.text[static_cast<std::size_t>(value)][static_cast<std::size_t>(i)] =
                digits[count - 1 - i];
        table.length[static_cast<std::size_t>(value)] = static_cast<std::uint8_t>(count);
    }
    return table;
}();

// Writes one state and a comma; out has room for longestEntry bytes.
char* writeEntry(char* out, std::int64_t value) {
    const std::uint64_t negative = static_cast<std::uint64_t>(value >> 63);  // all ones or zero
    const std::uint64_t magnitude = (static_cast<std::uint64_t>(value) ^ negative) - negative;
    *out = '-';
    out += negative & 1;
    constexpr std::uint64_t hundredMillion = 100000000;
    if (magnitude < 10) {
        *out++ = static_cast<char>('0' + magnitude);
    } else if (magnitude < 10000) {
        std::memcpy(out, shortNumbers.text[magnitude].data(), 4);
        out += shortNumbers.length[magnitude];
    } else if (magnitude < hundredMillion) {
        out = writeShort(out, magnitude);
    } else if (magnitude < hundredMillion * hundredMillion) {
        out = writeShort(out, magnitude / hundredMillion);
        writeEightDigits(out, magnitude % hundredMillion);
        out += 8;
    } else {
        const std::uint64_t rest = magnitude % (hundredMillion * hundredMillion);
        out = writeShort(out, magnitude / (hundredMillion * hundredMillion));
        writeEightDigits(out, rest / hundredMillion);
        writeEightDigits(out + 8, rest % hundredMillion);
        out += 16;
    }
    *out = ',';
    return out + 1;
}

// Whether the four states from `values` on are each from 0 to 9.
bool fourSingleDigits(const std::int64_t* values) {
    return (static_cast<std::uint64_t>(values[0]) < 10) &
           (static_cast<std::uint64_t>(values[1]) < 10) &
           (static_cast<std::uint64_t>(values[2]) < 10) &
           (static_cast<std::uint64_t>(values[3]) < 10);
}

// Writes four single-digit states, each with its comma: eight bytes.
void writeFourSingleDigits(char* out, const std::int64_t* values) {
    if constexpr (std::endian::native == std::endian::little) {
        // "0,0,0,0," with each digit added in its byte.
        constexpr std::uint64_t zeros = 0x2c302c302c302c30;
        const std::uint64_t word = zeros | static_cast<std::uint64_t>(values[0]) |
                                   static_cast<std::uint64_t>(values[1]) << 16 |
                                   static_cast<std::uint64_t>(values[2]) << 32 |
                                   static_cast<std::uint64_t>(values[3]) << 48;
        std::memcpy(out, &word, sizeof word);
    } else {
        for (int i = 0; i < 4; ++i) {
            out[2 * i] = static_cast<char>('0' + values[i]);
            out[2 * i + 1] = ',';
        }
    }
}

}  // namespace

void appendSwitchStateBody(std::string& out, std::span<const std::int64_t> states) {
    out.reserve(out.size() + states.size() * longestEntry + 3);
    out.push_back('[');
    // Entries go through a small stack block so the string is only ever appended to.
    std::array<char, 4096> block;
    const char* const lastStart = block.data() + block.size() - longestEntry;
    char* cursor = block.data();
    const std::int64_t* next = states.data();
    const std::int64_t* const end = next + states.size();
    while (next != end) {
        if (cursor > lastStart) {
            out.append(block.data(), cursor);
            cursor = block.data();
        }
        // Most states are single digits (all are 0 at start): four of them go out as one store.
        if (end - next >= 4 && fourSingleDigits(next)) {
            writeFourSingleDigits(cursor, next);
            cursor += 8;
            next += 4;
            continue;
        }
        const std::int64_t value = *next++;
        if (static_cast<std::uint64_t>(value) < 10) {
            cursor[0] = static_cast<char>('0' + value);
            cursor[1] = ',';
            cursor += 2;
        } else {
            cursor = writeEntry(cursor, value);
        }
    }
    out.append(block.data(), cursor);
    // The comma after the last state becomes the closing bracket.
    if (!states.empty()) out.pop_back();
    out.append("]\n");
}

}  // namespace corvane
