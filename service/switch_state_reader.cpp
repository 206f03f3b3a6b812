// The incremental reader of switch state bodies: an RFC 8259 state machine over byte chunks that
// judges each element of the outermost array as it goes.
#include "service/switch_state_reader.hpp"

#include <utility>

namespace corvane {

namespace {

using state = reader_state;
using detail::element_rules;
using detail::json_grammar;

// Positive integers must stay below this magnitude; negative ones may equal it. addDigit also uses
// it as the ceiling for both signs, leaving numberElement to tell them apart.
constexpr std::uint64_t negativeLimit = std::uint64_t{1} << 63;  // magnitude of the int64 minimum

// Exactly the four bytes JSON allows between tokens; a form feed or vertical tab is a syntax
// error.
bool isWhitespace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as the error texts show it: 'x' when printable, else its hex value.
std::string describeByte(unsigned char c) {
    // Space is left out on purpose of the quoted form: it is shown as byte 0x20, which reads
    // better than a blank between quotes.
    if (c > 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
    static constexpr char hex[] = "0123456789ABCDEF";
    return std::string{"byte 0x"} + hex[c >> 4] + hex[c & 0xF];
}

// What each structural state expects next, for the syntax error text.
std::string_view expectation(state s) {
    switch (s) {
        case state::before_value:
            return "a JSON value";
        case state::array_start:
            return "a value or ']'";
        case state::array_value:
            return "a value";
        case state::array_next:
            return "',' or ']'";
        case state::object_start:
            return "a string key or '}'";
        case state::object_key:
            return "a string key";
        case state::object_colon:
            return "':'";
        case state::object_value:
            return "a value";
        case state::object_next:
            return "',' or '}'";
        // Reached by none of the failOn calls that use this function: the states inside a token
        // pass their own expected text.
        default:
            return "valid JSON";
    }
}

// Error texts are built only on errors, from a few parts.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

// The element rules, over the grammar: which positions of the outermost array get a value, and
// the first type error. The grammar calls these as it meets the array's elements.

// No well-formed first value: nothing may be stored.
void refuseAll(element_rules& e, std::string reason) {
    // Replaces an earlier type error, so a syntax error wins even when it is found later. The
    // element count is kept.
    e.error = std::move(reason);
    e.elements.clear();
}

// Keeps only the first type error: later ones are dropped.
void typeError(element_rules& e, std::string message) {
    if (e.error.empty()) e.error = std::move(message);
}

// The position is zero-based and belongs to the element counted last, so beginElement must have
// run first: with three elements begun, the text names position 2. Returning early also avoids
// building a text that would be dropped.
void elementTypeError(element_rules& e, std::initializer_list<std::string_view> what) {
    if (!e.error.empty()) return;
    e.error = joined({"type error at position ", std::to_string(e.elementCount - 1), ": "});
    for (std::string_view part : what) e.error += part;
}

// An element that is not a number: an array, an object, a string or a boolean.
void refuseElement(element_rules& e, std::string_view found) {
    elementTypeError(e, {"found ", found, ", expected an integer"});
}

// An element begins; it holds nothing until it proves to be an integer that fits.
void beginElement(element_rules& e) {
    // Every element is counted, but only the first `positions` get an entry. With 2 positions,
    // [1,2,3] leaves two entries and a count of 3, so an overlong array shows in the count without
    // growing the storage.
    ++e.elementCount;
    if (e.elementCount <= e.positions) e.elements.emplace_back();
}

// A whole element read by the fast path: an integer known to fit.
void plainElement(element_rules& e, std::int64_t value) {
    // Does the work of beginElement and numberElement in one step; calling either for the same
    // element as well would count or store it twice.
    ++e.elementCount;
    if (e.elementCount <= e.positions) e.elements.emplace_back(value);
}

// The number the grammar has just read was an element: stored if it is an integer that fits.
void numberElement(element_rules& e, const json_grammar& number) {
    // The sign decides the boundary case: -9223372036854775808 fits, 9223372036854775808 does not.
    // Once tooLarge is set, magnitude holds only the leading digits and must not be used.
    const bool fits = !number.tooLarge && (number.negative ? number.magnitude <= negativeLimit
                                                           : number.magnitude < negativeLimit);
    const std::string_view text(number.numberText, number.numberLength);
    // keepNumberByte stops at a full buffer, so a full buffer is the sign that the text may be
    // cut.
    const std::string_view cut = number.numberLength == sizeof number.numberText ? "..." : "";
    // Tested before the range, because with a fraction or exponent magnitude covers just the
    // digits before it. This refuses 1.0 and 1e2 too, although their values are whole.
    if (number.fractionOrExponent) {
        elementTypeError(e, {"found the number ", text, cut,
                             ", expected an integer without fraction or exponent"});
    } else if (!fits) {
        elementTypeError(e, {"the integer ", text, cut, " is outside the signed 64-bit range"});
    } else {
        // Negated as unsigned, where wrapping is defined: for the magnitude 2^63, 0 - 2^63 is
        // again 2^63, whose bits are the int64 minimum. Negating a signed value would overflow
        // there.
        const std::uint64_t bits = number.negative ? 0 - number.magnitude : number.magnitude;
        // back() is the entry beginElement made for this number. Past `positions` none was made,
        // and without this test the number would overwrite the last stored element.
        if (e.elementCount <= e.positions) e.elements.back() = static_cast<std::int64_t>(bits);
    }
}

// The grammar: RFC 8259 over byte chunks, one state at a time.

void fail(json_grammar& g, element_rules& e, std::size_t at,
          std::initializer_list<std::string_view> what) {
    // `at` is an index into the current chunk, while offset counts the bytes of the chunks before
    // it: index 5 after 100 earlier bytes is reported as byte 105.
    std::string reason = joined({"syntax error at byte ", std::to_string(g.offset + at), ": "});
    for (std::string_view part : what) reason += part;
    refuseAll(e, std::move(reason));
    g.state = state::failed;
}

void failOn(json_grammar& g, element_rules& e, std::size_t at, unsigned char c,
            std::string_view expected) {
    // The string from describeByte is a temporary that the list only views; it lives until this
    // full call ends, which is long enough because fail copies the text.
    fail(g, e, at, {"found ", describeByte(c), ", expected ", expected});
}

// A value has just ended; the enclosing container, if any, decides what comes next.
void valueEnded(json_grammar& g) {
    // depth counts the containers still open, so code that reads a closing bracket must lower it
    // before calling this. The innermost open container is then at depth - 1.
    if (g.depth == 0) {
        g.state = state::done;
    } else {
        g.state = g.inObject[g.depth - 1] ? state::object_next : state::array_next;
    }
}

// A number has no closing byte of its own: it ends when a byte that cannot continue it is seen, or
// when the body ends. That byte is not consumed here. Numbers nested deeper, or standing alone as
// the body, are checked for syntax but not stored.
void endNumber(json_grammar& g, element_rules& e) {
    if (g.numberIsElement) numberElement(e, g);
    valueEnded(g);
}

void keepNumberByte(json_grammar& g, unsigned char c) {
    // Bytes beyond the buffer are dropped, so a number of any length takes fixed space; the text
    // serves the error messages only.
    if (g.numberLength < sizeof g.numberText) g.numberText[g.numberLength++] = static_cast<char>(c);
}

void addDigit(json_grammar& g, unsigned char c) {
    keepNumberByte(g, c);
    // tooLarge stays set for the rest of the number; further digits are still checked by the
    // grammar and kept for the error text.
    if (g.tooLarge) return;
    const std::uint64_t digit = c - '0';
    // Tests magnitude * 10 + digit against the limit without computing it, so nothing wraps. At
    // 922337203685477580, a digit 8 gives exactly 2^63 and is taken; for a digit 9 the bound drops
    // to 922337203685477579 and the number is too large.
    if (g.magnitude > (negativeLimit - digit) / 10) {
        g.tooLarge = true;
    } else {
        g.magnitude = g.magnitude * 10 + digit;
    }
}

// Lets startValue turn a byte down before it changes anything, so the ']' in "[1,]" is not counted
// as an element.
bool canStartValue(unsigned char c) {
    return isDigit(c) || c == '-' || c == '[' || c == '{' || c == '"' || c == 't' || c == 'f' ||
           c == 'n';
}

// The common case in the outermost array: plain integers between commas, each wholly inside the
// chunk. Reads as many as it can and returns where the general machine is to go on; anything
// else (a cut, a fraction, a string, a fault) is left to that machine, which reads it the same.
std::size_t readPlainElements(json_grammar& g, element_rules& e, const unsigned char* bytes,
                              std::size_t i, std::size_t size) {
    // Each round reads one element with the comma or bracket after it. Returning `start` means
    // that element has not been counted or stored, so the general machine can read it from its
    // first byte without doing so twice.
    for (;;) {
        while (i < size && isWhitespace(bytes[i])) ++i;
        const std::size_t start = i;
        const bool negative = i < size && bytes[i] == '-';
        const std::size_t digitsStart = i + negative;
        std::size_t k = digitsStart;
        std::uint64_t magnitude = 0;
        // 19 digits always fit in 64 unsigned bits; longer numbers take the general path.
        while (k < size && isDigit(bytes[k]) && k - digitsStart < 19) {
            magnitude = magnitude * 10 + (bytes[k] - '0');
            ++k;
        }
        const std::size_t digits = k - digitsStart;
        // Digits that touch the end of the chunk may go on in the next one: "12" followed by "3,"
        // is 123. The general machine keeps the partial number in the grammar between chunks.
        if (digits == 0 || k == size) return start;
        const unsigned char after = bytes[k];
        // A digit here means the number has more than 19 digits; the other bytes start a fraction
        // or an exponent.
        if (isDigit(after) || after == '.' || after == 'e' || after == 'E') return start;
        // A leading zero, as in 01, is left to the general machine to refuse. A single 0 and -0
        // pass and both store 0.
        if (digits > 1 && bytes[digitsStart] == '0') return start;
        // Nineteen digits fit the unsigned magnitude but not always int64; the general path then
        // produces the range error.
        if (magnitude > (negative ? negativeLimit : negativeLimit - 1)) return start;
        plainElement(e, static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude));
        while (k < size && isWhitespace(bytes[k])) ++k;
        if (k < size && bytes[k] == ',') {
            // Set before the next element is looked at, because any later return relies on it:
            // after a comma ']' is not accepted, as it would be in array_start.
            g.state = state::array_value;
            i = k + 1;
            continue;
        }
        if (k < size && bytes[k] == ']') {
            // This runs only with the outermost array as the innermost container, so depth falls
            // to 0 and valueEnded sets done.
            --g.depth;
            valueEnded(g);
            return k + 1;
        }
        // The number is already stored, so only what follows it is left. At the end of the chunk
        // the next one goes on from here; any other byte is refused by the general machine.
        g.state = state::array_next;
        return k;
    }
}

// Starts the value whose first byte is c. Returns false when c cannot begin a value.
bool startValue(json_grammar& g, element_rules& e, std::size_t at, unsigned char c) {
    if (!canStartValue(c)) return false;
    // Decided before an opening bracket raises depth: an array inside the outermost array is
    // itself an element, but the values within it are not.
    const bool isElement = g.depth == 1 && !g.inObject[0];
    // Must come before the type checks below, whose error texts take the position from the element
    // count.
    if (isElement) beginElement(e);
    const bool isTop = g.depth == 0;
    g.numberIsElement = false;
    switch (c) {
        case '[':
        case '{':
            // Checked before inObject is written at this depth, so depth never goes beyond
            // maxNestingDepth.
            if (g.depth == maxNestingDepth) {
                fail(g, e, at,
                     {"arrays and objects nested deeper than ", std::to_string(maxNestingDepth),
                      " levels"});
                // True although reading failed: the error is already recorded, and false would
                // make the caller replace it with an "expected a value" text.
                return true;
            }
            if (isElement) refuseElement(e, c == '[' ? "an array" : "an object");
            // A type error does not stop the reading: the rest of the body is still checked, and a
            // syntax error in it takes over.
            if (isTop && c == '{') typeError(e, "type error: the body is an object, not an array");
            g.inObject[g.depth] = c == '{';
            ++g.depth;
            g.state = c == '{' ? state::object_start : state::array_start;
            return true;
        case '"':
            if (isElement) refuseElement(e, "a string");
            if (isTop) typeError(e, "type error: the body is a string, not an array");
            g.stringIsKey = false;
            g.state = state::string_body;
            return true;
        case 't':
        case 'f':
        case 'n':
            g.literalText = c == 't' ? "true" : c == 'f' ? "false" : "null";
            // null is no type error: as an element it leaves its entry without a value, and as the
            // whole body it ends the reading with no elements and no error.
            if (c != 'n') {
                if (isElement) refuseElement(e, c == 't' ? "true" : "false");
                if (isTop) typeError(e, "type error: the body is a boolean, not an array");
            }
            // The first letter chose the literal, so matching goes on from the second.
            g.literalRead = 1;
            g.state = state::literal;
            return true;
        default:
            break;
    }
    if (isTop) typeError(e, "type error: the body is a number, not an array");
    // The number's progress is kept in the grammar rather than in locals, so it can be cut between
    // chunks; all of it is reset here for each new number.
    g.numberIsElement = isElement;
    g.magnitude = 0;
    g.negative = c == '-';
    g.tooLarge = false;
    g.fractionOrExponent = false;
    g.numberLength = 0;
    if (c == '-') {
        keepNumberByte(g, c);
        g.state = state::number_minus;
    } else {
        addDigit(g, c);
        // Zero gets a state of its own because no digit may follow it: in [01] the number ends
        // after 0, and the 1 is then refused where ',' or ']' is expected.
        g.state = c == '0' ? state::number_zero : state::number_integer;
    }
    return true;
}

// The allowed range of the first continuation byte after a UTF-8 lead byte (RFC 3629), and
// how many continuation bytes follow; 0 for a byte that cannot lead.
std::uint8_t startCharacter(json_grammar& g, unsigned char c) {
    g.utf8Low = 0x80;
    g.utf8High = 0xBF;
    // 0xC0 and 0xC1 are left out since they could only begin overlong forms. They, stray
    // continuation bytes and anything above 0xF4 end in the 0 below.
    if (c >= 0xC2 && c <= 0xDF) return 1;
    if (c >= 0xE0 && c <= 0xEF) {
        if (c == 0xE0) g.utf8Low = 0xA0;   // no overlong forms
        if (c == 0xED) g.utf8High = 0x9F;  // no encoded surrogates
        return 2;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (c == 0xF0) g.utf8Low = 0x90;
        if (c == 0xF4) g.utf8High = 0x8F;  // nothing above U+10FFFF
        return 3;
    }
    return 0;
}

}  // namespace

// `positions` limits how many elements are kept, not how many are read: later ones are still
// checked and counted.
switch_state_reader makeSwitchStateReader(std::size_t positions) {
    switch_state_reader reader;
    reader.elements_.positions = positions;
    return reader;
}

// A view into the reader's own storage, so it must not be used after more reading or after the
// reader is gone. The index is the position in the array; an entry without a value was null, was
// refused, or is not finished yet.
std::span<const std::optional<std::int64_t>> switch_state_reader::elements() const {
    return elements_.elements;
}

// Must be looked at even when the status is done: a type error leaves the status alone and keeps
// the elements read, while a syntax error fails the reading and clears them.
const std::string& switch_state_reader::error() const {
    return elements_.error;
}

// May be larger than the number of entries in elements(), and is not reset by a failure.
std::uint64_t switch_state_reader::elementCount() const {
    return elements_.elementCount;
}

// Ends the reading for a reason the caller supplies, replacing any error so far; chunks passed
// afterwards are not consumed.
void switch_state_reader::failReading(std::string reason) {
    refuseAll(elements_, std::move(reason));
    grammar_.state = state::failed;
}

// Chunks may be cut at any byte. For "[1,2" then "3]", the first call stores 1, holds 2 as an
// unfinished number and returns more with 4 bytes used. The second extends it to 23, stores it at
// ']' and returns done with 2 bytes used. Bytes after the end of the value are not read; the
// returned count shows where they begin.
read_step readSwitchStateChunk(switch_state_reader& reader, std::string_view chunk) {
    json_grammar& g = reader.grammar_;
    element_rules& e = reader.elements_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
    const std::size_t size = chunk.size();
    std::size_t i = 0;
    // A round may consume nothing and only change the state, as when a number ends; the same byte
    // is then read again under the new state.
    while (i < size && g.state != state::done && g.state != state::failed) {
        const unsigned char c = bytes[i];
        switch (g.state) {
            case state::array_start:
            case state::array_value:
                if (g.depth == 1 && !g.inObject[0]) {
                    const std::size_t next = readPlainElements(g, e, bytes, i, size);
                    // Any progress means `c` is out of date, the state may have changed and i may
                    // be at the end, so the loop has to start over. Without progress the general
                    // rules below take this byte.
                    if (next != i) {
                        i = next;
                        break;
                    }
                }
                [[fallthrough]];
            case state::before_value:
            case state::object_value:
                if (isWhitespace(c)) {
                    ++i;
                } else if (c == ']' && g.state == state::array_start) {
                    --g.depth;
                    valueEnded(g);
                    ++i;
                } else if (startValue(g, e, i, c)) {
                    ++i;
                } else {
                    // startValue returned false without touching the state, so the state still
                    // names what was expected.
                    failOn(g, e, i, c, expectation(g.state));
                }
                break;
            case state::array_next:
            case state::object_next:
                if (isWhitespace(c)) {
                    ++i;
                } else if (c == ',') {
                    // After a comma a new element or key is required; going back to the start
                    // states would allow trailing commas.
                    g.state = g.state == state::array_next ? state::array_value : state::object_key;
                    ++i;
                } else if (c == (g.state == state::array_next ? ']' : '}')) {
                    --g.depth;
                    valueEnded(g);
                    ++i;
                } else {
                    failOn(g, e, i, c, expectation(g.state));
                }
                break;
            case state::object_start:
            case state::object_key:
                if (isWhitespace(c)) {
                    ++i;
                } else if (c == '"') {
                    // Remembered because keys and values share the string states; the closing
                    // quote uses it to choose between a colon and the end of a value.
                    g.stringIsKey = true;
                    g.state = state::string_body;
                    ++i;
                } else if (c == '}' && g.state == state::object_start) {
                    --g.depth;
                    valueEnded(g);
                    ++i;
                } else {
                    failOn(g, e, i, c, expectation(g.state));
                }
                break;
            case state::object_colon:
                if (isWhitespace(c)) {
                    ++i;
                } else if (c == ':') {
                    g.state = state::object_value;
                    ++i;
                } else {
                    failOn(g, e, i, c, expectation(g.state));
                }
                break;
            case state::string_body: {
                // Plain ASCII text is the common case: skip it in one go.
                while (i < size && bytes[i] >= 0x20 && bytes[i] < 0x80 && bytes[i] != '"' &&
                       bytes[i] != '\\') {
                    ++i;
                }
                // The string goes on in the next chunk, with the state unchanged.
                if (i == size) break;
                const unsigned char s = bytes[i];
                if (s == '"') {
                    if (g.stringIsKey) {
                        g.state = state::object_colon;
                    } else {
                        valueEnded(g);
                    }
                } else if (s == '\\') {
                    g.state = state::string_escape;
                } else if (s < 0x20) {
                    fail(g, e, i,
                         {"unescaped control character ", describeByte(s), " in a string"});
                    break;
                } else if ((g.utf8Left = startCharacter(g, s)) != 0) {
                    g.state = state::string_utf8;
                } else {
                    fail(g, e, i, {"invalid UTF-8 in a string: found ", describeByte(s)});
                    break;
                }
                ++i;
                break;
            }
            case state::string_utf8:
                if (c < g.utf8Low || c > g.utf8High) {
                    fail(g, e, i,
                         {"invalid UTF-8 in a string: found ", describeByte(c),
                          ", expected a continuation byte"});
                    break;
                }
                // Only the first continuation byte has a narrowed range: after 0xE0 it must be
                // 0xA0 to 0xBF, and the one after that may be any from 0x80 to 0xBF.
                g.utf8Low = 0x80;
                g.utf8High = 0xBF;
                if (--g.utf8Left == 0) g.state = state::string_body;
                ++i;
                break;
            case state::string_escape:
                if (c == 'u') {
                    // Only the four digits are checked, with no pairing of surrogates, as the
                    // content of strings is not kept.
                    g.hexLeft = 4;
                    g.state = state::string_hex;
                } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                           c == 'r' || c == 't') {
                    g.state = state::string_body;
                } else {
                    fail(g, e, i, {"invalid escape: found ", describeByte(c), " after '\\'"});
                    break;
                }
                ++i;
                break;
            case state::string_hex:
                if (!isHexDigit(c)) {
                    fail(g, e, i,
                         {"found ", describeByte(c), ", expected a hex digit of a \\u escape"});
                    break;
                }
                if (--g.hexLeft == 0) g.state = state::string_body;
                ++i;
                break;
            case state::number_minus:
                if (!isDigit(c)) {
                    failOn(g, e, i, c, "a digit after '-'");
                    break;
                }
                addDigit(g, c);
                g.state = c == '0' ? state::number_zero : state::number_integer;
                ++i;
                break;
            case state::number_integer:
                while (i < size && isDigit(bytes[i])) addDigit(g, bytes[i++]);
                // With the chunk used up, the number may still go on, so it is not ended here.
                if (i == size) break;
                [[fallthrough]];
            case state::number_zero: {
                // Read afresh instead of using `c`, because the digit loop above may have moved i.
                const unsigned char n = bytes[i];
                if (n == '.') {
                    g.fractionOrExponent = true;
                    g.state = state::number_point;
                } else if (n == 'e' || n == 'E') {
                    g.fractionOrExponent = true;
                    g.state = state::number_exponent_mark;
                } else {
                    endNumber(g, e);  // the byte after the number is read by the next state
                    break;
                }
                keepNumberByte(g, n);
                ++i;
                break;
            }
            case state::number_point:
                if (!isDigit(c)) {
                    failOn(g, e, i, c, "a digit after '.'");
                    break;
                }
                keepNumberByte(g, c);
                g.state = state::number_fraction;
                ++i;
                break;
            case state::number_fraction:
                if (isDigit(c)) {
                    keepNumberByte(g, c);
                    ++i;
                } else if (c == 'e' || c == 'E') {
                    keepNumberByte(g, c);
                    g.state = state::number_exponent_mark;
                    ++i;
                } else {
                    endNumber(g, e);
                }
                break;
            case state::number_exponent_mark:
                if (c == '+' || c == '-') {
                    keepNumberByte(g, c);
                    // Having its own state allows one sign at most: in 1e+-5 the second sign is
                    // refused as not a digit.
                    g.state = state::number_exponent_sign;
                    ++i;
                    break;
                }
                [[fallthrough]];
            case state::number_exponent_sign:
                if (!isDigit(c)) {
                    failOn(g, e, i, c, "a digit of the exponent");
                    break;
                }
                keepNumberByte(g, c);
                g.state = state::number_exponent;
                ++i;
                break;
            case state::number_exponent:
                if (isDigit(c)) {
                    keepNumberByte(g, c);
                    ++i;
                } else {
                    endNumber(g, e);
                }
                break;
            case state::literal:
                if (c != static_cast<unsigned char>(g.literalText[g.literalRead])) {
                    // The whole word is named, not the missing letter: [nul] reports ']' where
                    // 'null' was expected.
                    failOn(g, e, i, c, joined({"'", g.literalText, "'"}));
                    break;
                }
                ++i;
                // The literal ends with its last letter, without a look at the next byte; in
                // [nullx] the x is refused as neither ',' nor ']'.
                if (++g.literalRead == g.literalText.size()) valueEnded(g);
                break;
            case state::done:
            case state::failed:
                break;
        }
    }
    // Added only after the loop, since fail takes offset as the start of the current chunk.
    g.offset += i;
    const read_status status = g.state == state::done     ? read_status::done
                               : g.state == state::failed ? read_status::failed
                                                          : read_status::more;
    return {status, i};
}

// To be called once after the last chunk: only the end of the body can finish a number that stands
// alone, and only here is a body that stops early noticed.
read_status finishSwitchStateBody(switch_state_reader& reader) {
    json_grammar& g = reader.grammar_;
    element_rules& e = reader.elements_;
    switch (g.state) {
        case state::done:
            return read_status::done;
        case state::failed:
            return read_status::failed;
        case state::before_value:
            // The body was empty or held nothing but whitespace.
            refuseAll(e, "the body holds no JSON value");
            g.state = state::failed;
            return read_status::failed;
        // The states in which a number is complete as it stands. After a minus, a point or an
        // exponent mark or sign a digit is still missing, so those count as cut off.
        case state::number_zero:
        case state::number_integer:
        case state::number_fraction:
        case state::number_exponent:
            if (g.depth == 0) {
                // Ends in the state done, yet the type error recorded when the number began
                // remains: the body 42 is valid JSON but not an array.
                endNumber(g, e);
                return read_status::done;
            }
            break;
        default:
            break;
    }
    // Clears what was read so far, so a cut body stores nothing: "[1,2" is reported as ended at
    // byte 4, and the 1 already read is dropped.
    refuseAll(e, joined({"the body ended at byte ", std::to_string(g.offset),
                         ", inside the JSON value"}));
    g.state = state::failed;
    return read_status::failed;
}

}  // namespace corvane
