// The incremental reader of switch state bodies: checks the first JSON value of a body fed in
// chunks of any size and collects, by position, the integers that can be stored.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Deepest nesting of arrays and objects accepted; deeper is an error, so memory stays fixed.
inline constexpr std::size_t maxNestingDepth = 10000;

enum class read_status {
    more,    // the first value is not complete yet: feed the next chunk or finish
    done,    // the first value is complete and well-formed
    failed,  // no well-formed first value: nothing may be stored
};

// How far one chunk took the reader.
struct read_step {
    read_status status = read_status::more;
    std::size_t used = 0;  // bytes of the chunk read; when done, the rest follows the first value
};

// Where the reader stands in the grammar.
enum class reader_state : std::uint8_t {
    before_value,
    array_start,
    array_value,
    array_next,
    object_start,
    object_key,
    object_colon,
    object_value,
    object_next,
    string_body,
    string_escape,
    string_hex,
    string_utf8,
    number_minus,
    number_zero,
    number_integer,
    number_point,
    number_fraction,
    number_exponent_mark,
    number_exponent_sign,
    number_exponent,
    literal,
    done,
    failed,
};

namespace detail {

// The reader's state: the element rules' fields (positions, elements, error, elementCount) and
// the grammar's, in the one layout the fast path was measured with.
struct switch_state_fields {
    // The element rules: what the elements of the outermost array have given so far.
    std::size_t positions = 0;  // how many positions of the state array can be stored
    std::vector<std::optional<std::int64_t>> elements;  // never more than `positions`
    std::string error;

    // The grammar: where it stands. Its size is fixed.
    reader_state state = reader_state::before_value;
    std::uint64_t offset = 0;               // bytes of the body read before the current chunk
    std::size_t depth = 0;                  // open arrays and objects
    std::bitset<maxNestingDepth> inObject;  // per open level: object rather than array
    std::uint64_t elementCount = 0;         // element rules: elements begun so far
    bool stringIsKey = false;
    std::uint8_t hexLeft = 0;     // hex digits still due in a \u escape
    std::uint8_t utf8Left = 0;    // continuation bytes still due in a character
    std::uint8_t utf8Low = 0x80;  // allowed range of the next continuation byte
    std::uint8_t utf8High = 0xBF;
    std::string_view literalText;  // "true", "false" or "null" while reading one
    std::size_t literalRead = 0;
    // The number being read: its magnitude while it fits, and what rules it out.
    std::uint64_t magnitude = 0;
    bool negative = false;
    bool tooLarge = false;
    bool fractionOrExponent = false;
    bool numberIsElement = false;
    char numberText[24] = {};  // the number's first bytes, for the error text
    std::size_t numberLength = 0;
};

}  // namespace detail

// The reader of one body: a JSON grammar, and over it the rules for the outermost array's
// elements.
class switch_state_reader {
public:
    // For each position below the array's length that the body reached: the value to store, or
    // nothing for a null or a refused element. Empty once the reader failed.
    std::span<const std::optional<std::int64_t>> elements() const;
    // When failed: why there is no well-formed first value. When done: the first type error,
    // empty when every element can be stored.
    const std::string& error() const;
    // Elements of the outermost array begun so far, stored or not.
    std::uint64_t elementCount() const;
    // The body could not be read to its end: the reader fails with this reason.
    void failReading(std::string reason);

private:
    friend switch_state_reader makeSwitchStateReader(std::size_t positions);
    friend read_step readSwitchStateChunk(switch_state_reader& reader, std::string_view chunk);
    friend read_status finishSwitchStateBody(switch_state_reader& reader);

    detail::switch_state_fields fields_;
};

// A reader for a state array with that many positions.
switch_state_reader makeSwitchStateReader(std::size_t positions);

// Reads the next chunk of the body. Once done or failed, further chunks are not read.
read_step readSwitchStateChunk(switch_state_reader& reader, std::string_view chunk);

// The body has ended: completes a top-level number, or fails for a missing or cut-off value.
read_status finishSwitchStateBody(switch_state_reader& reader);

}  // namespace corvane
