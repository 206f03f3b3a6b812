// Fuzz target: the incremental reader of switch state bodies, fed in random chunk sizes, against
// the same reader fed the whole body and against a plain recursive reading of the whole buffer.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "service/hooks/switch_state_reader.hpp"

namespace {

using corvane::read_status;
using corvane::fuzzing::require;
using elements = std::vector<std::optional<std::int64_t>>;

// Each input is read as a switch state body by the chunk reader, once whole and twice in pieces,
// and by a small recursive parser that serves as the reference. readInPieces sums up a run of the
// chunk reader as an outcome, and readPlainly does the same for the parser. Since the piecewise
// outcomes must equal the whole one, comparing just the whole one with the plain reading covers
// them too.
struct outcome {
    read_status status = read_status::more;
    std::size_t used = 0;
    elements stored;
    std::string error;
    bool operator==(const outcome&) const = default;
};

// Feeds the body in pieces whose sizes come from the seed (empty pieces included), as a
// connection hands over what each read brought.
outcome readInPieces(std::string_view body, std::size_t positions, std::uint32_t seed, bool whole) {
    corvane::switch_state_reader reader = corvane::makeSwitchStateReader(positions);
    outcome result;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t size = body.size() - at;
        if (!whole) {
            // A linear congruential step modulo 2^32, so the same input always gives the same
            // pieces. The low bits of such a generator have short periods, hence the upper half.
            // From seed 1 the state becomes 1103527590 and roll 16838; 16838 % 8 is 6, so the
            // piece is 16838 % 7 = 3 bytes.
            seed = seed * 1103515245u + 12345u;
            const std::uint32_t roll = seed >> 16;
            // Mostly 0 to 6 bytes, which splits escapes, numbers and UTF-8 characters between
            // chunks; about one in eight may reach 299. A size of 0 leaves `at` in place and the
            // loop draws again.
            size = std::min<std::size_t>(size, roll % 8 == 0 ? roll % 300 : roll % 7);
        }
        const corvane::read_step step =
            corvane::readSwitchStateChunk(reader, body.substr(at, size));
        require(step.used <= size, "a chunk is never read past its end");
        result.used += step.used;
        if (step.status != read_status::more) {
            result.status = step.status;
            break;
        }
        require(step.used == size, "a reader that wants more reads all of its chunk");
        at += size;
    }
    // A top-level number such as 12 could go on in the next chunk, so its end is known only once
    // the body is finished. An empty body skips the loop and is judged here alone.
    if (result.status == read_status::more) result.status = corvane::finishSwitchStateBody(reader);
    result.stored.assign(reader.elements().begin(), reader.elements().end());
    result.error = reader.error();
    return result;
}

// A plain reading of the whole buffer by the grammar of RFC 8259, recursive over containers.
constexpr std::uint64_t int64MinMagnitude = std::uint64_t{1} << 63;

// What a parsed value was, for its caller to judge. Strings, booleans and objects leave the three
// flags false, which marks them as the wrong type.
struct plain_value {
    bool integer = false;  // an integer in the signed 64-bit range, without fraction or exponent
    bool null = false;
    bool array = false;
    std::int64_t value = 0;
};

// A cursor that moves forward over the buffer. When a parsing method returns false, `at` may stand
// in the middle of a token; the whole reading is then given up, so nothing is rewound.
struct plain_reading {
    std::string_view text;
    std::size_t at = 0;
    std::size_t positions = 0;
    elements stored;
    bool typeError = false;

    bool atEnd() const { return at == text.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text[at]); }
    void skipBlanks() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++at;
    }
    bool take(char c) {
        if (atEnd() || text[at] != c) return false;
        ++at;
        return true;
    }
    bool digitHere() const { return !atEnd() && peek() >= '0' && peek() <= '9'; }

    bool number(plain_value& v) {
        const bool negative = take('-');
        if (!digitHere()) return false;
        std::uint64_t magnitude = 0;
        bool tooLarge = false;
        const bool leadingZero = peek() == '0';
        while (digitHere()) {
            const std::uint64_t digit = peek() - '0';
            // Tested before multiplying, because the product would wrap unnoticed. With magnitude
            // 1844674407370955161 a digit 5 still fits in 64 bits and a 6 does not. The remaining
            // digits are read all the same, so that the number ends in the right place.
            if (magnitude > (UINT64_MAX - digit) / 10) tooLarge = true;
            magnitude = magnitude * 10 + digit;
            ++at;
            // A leading zero stands alone: 012 ends after the 0, and inside an array the 1 that
            // follows is then neither a comma nor a bracket.
            if (leadingZero) break;
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (!digitHere()) return false;
            while (digitHere()) ++at;
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            whole = false;
            ++at;
            if (!take('+')) take('-');
            if (!digitHere()) return false;
            while (digitHere()) ++at;
        }
        // The negative range reaches one further: -9223372036854775808 fits, 9223372036854775808
        // does not.
        const bool fits = !tooLarge && (negative ? magnitude <= int64MinMagnitude
                                                 : magnitude < int64MinMagnitude);
        v.integer = whole && fits;
        // Negating while unsigned avoids signed overflow for the lowest value. The result means
        // something only when v.integer is set; 1.0 and 1e2 leave it false.
        v.value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
        return true;
    }

    // One UTF-8 character of a string by RFC 3629, lead byte already seen.
    bool character() {
        const unsigned char lead = peek();
        ++at;
        int more = 0;
        // These bounds hold for the second byte only. The narrowed ones below refuse overlong
        // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4). For example, ED A0
        // 80 would be U+D800 and fails because A0 is above 9F.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        for (int i = 0; i < more; ++i) {
            if (atEnd() || peek() < low || peek() > high) return false;
            ++at;
            low = 0x80;
            high = 0xBF;
        }
        return true;
    }

    bool string() {
        if (!take('"')) return false;
        for (;;) {
            if (atEnd()) return false;
            const unsigned char c = peek();
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!character()) return false;
                continue;
            }
            ++at;
            if (c != '\\') continue;
            if (atEnd()) return false;
            const char e = text[at++];
            if (e == 'u') {
                for (int i = 0; i < 4; ++i) {
                    if (atEnd() || !std::isxdigit(peek())) return false;
                    ++at;
                }
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
    }

    bool literal(std::string_view word) {
        for (char c : word)
            if (!take(c)) return false;
        return true;
    }

    // A value at `depth` open containers; the elements of the outermost array are judged.
    bool value(std::size_t depth, plain_value& v) {
        if (atEnd()) return false;
        switch (peek()) {
            case '[': {
                // Tested before the container is opened, so exactly maxNestingDepth may be open at
                // once. This also bounds the recursion.
                if (depth == corvane::maxNestingDepth) return false;
                ++at;
                v.array = true;
                skipBlanks();
                if (take(']')) return true;
                for (std::uint64_t index = 0;; ++index) {
                    skipBlanks();
                    plain_value element;
                    if (!value(depth + 1, element)) return false;
                    if (depth == 0) {
                        // Elements beyond `positions` are still checked, though not stored. With 3
                        // positions, [1,"a",null,4] stores 1 and two empty entries, drops the 4
                        // and sets typeError because of "a".
                        if (!element.integer && !element.null) typeError = true;
                        if (index < positions)
                            stored.push_back(element.integer ? std::optional(element.value)
                                                             : std::nullopt);
                    }
                    skipBlanks();
                    if (take(']')) return true;
                    if (!take(',')) return false;
                }
            }
            case '{': {
                if (depth == corvane::maxNestingDepth) return false;
                ++at;
                skipBlanks();
                if (take('}')) return true;
                for (;;) {
                    skipBlanks();
                    if (!string()) return false;
                    skipBlanks();
                    if (!take(':')) return false;
                    skipBlanks();
                    plain_value member;
                    if (!value(depth + 1, member)) return false;
                    skipBlanks();
                    if (take('}')) return true;
                    if (!take(',')) return false;
                }
            }
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                v.null = true;
                return literal("null");
            // Whatever starts no other value ends up here and fails for want of a digit, as does
            // the ] in [1,].
            default:
                return number(v);
        }
    }
};

struct plain_outcome {
    bool wellFormed = false;
    std::size_t end = 0;  // just past the first value
    elements stored;
    bool typeError = false;
};

plain_outcome readPlainly(std::string_view body, std::size_t positions) {
    plain_reading reading{body, 0, positions, {}, false};
    reading.skipBlanks();
    plain_value top;
    plain_outcome result;
    result.wellFormed = reading.value(0, top);
    if (!result.wellFormed) return result;
    result.end = reading.at;
    // A top-level null is accepted and stores nothing; a number, string, boolean or object at the
    // top is a type error.
    result.typeError = top.array ? reading.typeError : !top.null;
    if (top.array) result.stored = std::move(reading.stored);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input is the body, so JSON files serve as seeds as they are.
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const std::size_t positions : {std::size_t{0}, std::size_t{3}, std::size_t{1000}}) {
        const outcome whole = readInPieces(body, positions, 0, true);
        for (const std::uint32_t seed : {1u, static_cast<std::uint32_t>(size) * 7919u}) {
            // Equality covers the status, the bytes used, the elements and the error text.
            require(readInPieces(body, positions, seed, false) == whole,
                    "reading in pieces gives what reading the whole body gives");
        }
        require(whole.status != read_status::more, "a finished body is done or failed");
        require(whole.stored.size() <= positions, "no more elements than positions are kept");

        const plain_outcome plain = readPlainly(body, positions);
        require((whole.status == read_status::done) == plain.wellFormed,
                "the reader and the plain reading agree on well-formedness");
        // The checks after this block apply to well-formed bodies only, as readPlainly leaves the
        // other fields at their defaults when it fails.
        if (whole.status == read_status::failed) {
            require(whole.stored.empty(), "a failed body stores nothing");
            require(!whole.error.empty(), "a failed body has an error text");
            continue;
        }
        require(whole.used == plain.end, "the first value ends where the plain reading ends it");
        require(whole.stored == plain.stored, "the same elements are stored");
        // A type error does not make a body fail: the status stays done, the elements are kept,
        // and the error text alone tells of it.
        require(whole.error.empty() == !plain.typeError, "the same bodies give a type error");
    }
    return 0;
}
