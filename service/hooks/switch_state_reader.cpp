// The incremental reader of switch state bodies: an RFC 8259 state machine over byte chunks that
// judges each element of the outermost array as it goes.
#include "service/hooks/switch_state_reader.hpp"

#include <algorithm>
#include <utility>

namespace corvane {

namespace {

using state = reader_state;
using fields = detail::switch_state_fields;

// Elements the reader makes room for before the body is read.
constexpr std::size_t reservedElements = 64;

constexpr std::uint64_t negativeLimit = std::uint64_t{1} << 63;  // magnitude of the int64 minimum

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

// The element rules, one layer over the grammar: which positions of the outermost array get a
// value, and the first type error. They touch only positions, elements, error and elementCount.

// No well-formed first value: nothing may be stored.
void refuseAll(fields& r, std::string reason) {
    r.error = std::move(reason);
    r.elements.clear();
}

// Keeps only the first type error: later ones are dropped.
void typeError(fields& r, std::string message) {
    if (r.error.empty()) r.error = std::move(message);
}

void elementTypeError(fields& r, std::initializer_list<std::string_view> what) {
    if (!r.error.empty()) return;
    r.error = joined({"type error at position ", std::to_string(r.elementCount - 1), ": "});
    for (std::string_view part : what) r.error += part;
}

// An element that is not a number: an array, an object, a string or a boolean.
void refuseElement(fields& r, std::string_view found) {
    elementTypeError(r, {"found ", found, ", expected an integer"});
}

// An element begins; it holds nothing until it proves to be an integer that fits.
void beginElement(fields& r) {
    ++r.elementCount;
    if (r.elementCount <= r.positions) r.elements.emplace_back();
}

// The number just read was an element: stored if it is an integer that fits.
void numberElement(fields& r) {
    const bool fits =
        !r.tooLarge && (r.negative ? r.magnitude <= negativeLimit : r.magnitude < negativeLimit);
    const std::string_view text(r.numberText, r.numberLength);
    const std::string_view cut = r.numberLength == sizeof r.numberText ? "..." : "";
    if (r.fractionOrExponent) {
        elementTypeError(r, {"found the number ", text, cut,
                             ", expected an integer without fraction or exponent"});
    } else if (!fits) {
        elementTypeError(r, {"the integer ", text, cut, " is outside the signed 64-bit range"});
    } else {
        const std::uint64_t bits = r.negative ? 0 - r.magnitude : r.magnitude;
        if (r.elementCount <= r.positions) r.elements.back() = static_cast<std::int64_t>(bits);
    }
}

// The grammar: RFC 8259 over byte chunks.

void fail(fields& r, std::size_t at, std::initializer_list<std::string_view> what) {
    std::string reason = joined({"syntax error at byte ", std::to_string(r.offset + at), ": "});
    for (std::string_view part : what) reason += part;
    refuseAll(r, std::move(reason));
    r.state = state::failed;
}

void failOn(fields& r, std::size_t at, unsigned char c, std::string_view expected) {
    fail(r, at, {"found ", describeByte(c), ", expected ", expected});
}

// A value has just ended; the enclosing container, if any, decides what comes next.
void valueEnded(fields& r) {
    if (r.depth == 0) {
        r.state = state::done;
    } else {
        r.state = r.inObject[r.depth - 1] ? state::object_next : state::array_next;
    }
}

void endNumber(fields& r) {
    if (r.numberIsElement) numberElement(r);
    valueEnded(r);
}

void keepNumberByte(fields& r, unsigned char c) {
    if (r.numberLength < sizeof r.numberText) r.numberText[r.numberLength++] = static_cast<char>(c);
}

void addDigit(fields& r, unsigned char c) {
    keepNumberByte(r, c);
    if (r.tooLarge) return;
    const std::uint64_t digit = c - '0';
    if (r.magnitude > (negativeLimit - digit) / 10) {
        r.tooLarge = true;
    } else {
        r.magnitude = r.magnitude * 10 + digit;
    }
}

bool canStartValue(unsigned char c) {
    return isDigit(c) || c == '-' || c == '[' || c == '{' || c == '"' || c == 't' || c == 'f' ||
           c == 'n';
}

// The common case in the outermost array: plain integers between commas, each wholly inside the
// chunk. Reads as many as it can and returns where the general machine is to go on; anything
// else (a cut, a fraction, a string, a fault) is left to that machine, which reads it the same.
std::size_t readPlainElements(fields& r, const unsigned char* bytes, std::size_t i,
                              std::size_t size) {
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
        if (digits == 0 || k == size) return start;
        const unsigned char after = bytes[k];
        if (isDigit(after) || after == '.' || after == 'e' || after == 'E') return start;
        if (digits > 1 && bytes[digitsStart] == '0') return start;
        if (magnitude > (negative ? negativeLimit : negativeLimit - 1)) return start;
        // The element rule for a plain integer, kept inline: this loop is the measured fast
        // path, and a version split into calls here measured a third slower.
        ++r.elementCount;
        if (r.elementCount <= r.positions) {
            r.elements.emplace_back(
                static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude));
        }
        while (k < size && isWhitespace(bytes[k])) ++k;
        if (k < size && bytes[k] == ',') {
            r.state = state::array_value;
            i = k + 1;
            continue;
        }
        if (k < size && bytes[k] == ']') {
            --r.depth;
            valueEnded(r);
            return k + 1;
        }
        r.state = state::array_next;
        return k;
    }
}

// Starts the value whose first byte is c. Returns false when c cannot begin a value.
bool startValue(fields& r, std::size_t at, unsigned char c) {
    if (!canStartValue(c)) return false;
    const bool isElement = r.depth == 1 && !r.inObject[0];
    if (isElement) beginElement(r);
    const bool isTop = r.depth == 0;
    r.numberIsElement = false;
    switch (c) {
        case '[':
        case '{':
            if (r.depth == maxNestingDepth) {
                fail(r, at,
                     {"arrays and objects nested deeper than ", std::to_string(maxNestingDepth),
                      " levels"});
                return true;
            }
            if (isElement) refuseElement(r, c == '[' ? "an array" : "an object");
            if (isTop && c == '{') typeError(r, "type error: the body is an object, not an array");
            r.inObject[r.depth] = c == '{';
            ++r.depth;
            r.state = c == '{' ? state::object_start : state::array_start;
            return true;
        case '"':
            if (isElement) refuseElement(r, "a string");
            if (isTop) typeError(r, "type error: the body is a string, not an array");
            r.stringIsKey = false;
            r.state = state::string_body;
            return true;
        case 't':
        case 'f':
        case 'n':
            r.literalText = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (c != 'n') {
                if (isElement) refuseElement(r, c == 't' ? "true" : "false");
                if (isTop) typeError(r, "type error: the body is a boolean, not an array");
            }
            r.literalRead = 1;
            r.state = state::literal;
            return true;
        default:
            break;
    }
    if (isTop) typeError(r, "type error: the body is a number, not an array");
    r.numberIsElement = isElement;
    r.magnitude = 0;
    r.negative = c == '-';
    r.tooLarge = false;
    r.fractionOrExponent = false;
    r.numberLength = 0;
    if (c == '-') {
        keepNumberByte(r, c);
        r.state = state::number_minus;
    } else {
        addDigit(r, c);
        r.state = c == '0' ? state::number_zero : state::number_integer;
    }
    return true;
}

// The allowed range of the first continuation byte after a UTF-8 lead byte (RFC 3629), and
// how many continuation bytes follow; 0 for a byte that cannot lead.
std::uint8_t startCharacter(fields& r, unsigned char c) {
    r.utf8Low = 0x80;
    r.utf8High = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) return 1;
    if (c >= 0xE0 && c <= 0xEF) {
        if (c == 0xE0) r.utf8Low = 0xA0;   // no overlong forms
        if (c == 0xED) r.utf8High = 0x9F;  // no encoded surrogates
        return 2;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (c == 0xF0) r.utf8Low = 0x90;
        if (c == 0xF4) r.utf8High = 0x8F;  // nothing above U+10FFFF
        return 3;
    }
    return 0;
}

}  // namespace

switch_state_reader makeSwitchStateReader(std::size_t positions) {
    switch_state_reader reader;
    reader.fields_.positions = positions;
    // Room for a short body's elements at once, rather than growing one element at a time;
    // a body of many elements grows it as before.
    reader.fields_.elements.reserve(std::min(positions, reservedElements));
    return reader;
}

std::span<const std::optional<std::int64_t>> switch_state_reader::elements() const {
    return fields_.elements;
}

const std::string& switch_state_reader::error() const {
    return fields_.error;
}

std::uint64_t switch_state_reader::elementCount() const {
    return fields_.elementCount;
}

void switch_state_reader::failReading(std::string reason) {
    refuseAll(fields_, std::move(reason));
    fields_.state = state::failed;
}

read_step readSwitchStateChunk(switch_state_reader& reader, std::string_view chunk) {
    fields& r = reader.fields_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
    const std::size_t size = chunk.size();
    std::size_t i = 0;
    while (i < size && r.state != state::done && r.state != state::failed) {
        const unsigned char c = bytes[i];
        switch (r.state) {
            case state::array_start:
            case state::array_value:
                if (r.depth == 1 && !r.inObject[0]) {
                    const std::size_t next = readPlainElements(r, bytes, i, size);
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
                } else if (c == ']' && r.state == state::array_start) {
                    --r.depth;
                    valueEnded(r);
                    ++i;
                } else if (startValue(r, i, c)) {
                    ++i;
                } else {
                    failOn(r, i, c, expectation(r.state));
                }
                break;
            case state::array_next:
            case state::object_next:
                if (isWhitespace(c)) {
                    ++i;
                } else if (c == ',') {
                    r.state = r.state == state::array_next ? state::array_value : state::object_key;
                    ++i;
                } else if (c == (r.state == state::array_next ? ']' : '}')) {
                    --r.depth;
                    valueEnded(r);
                    ++i;
                } else {
                    failOn(r, i, c, expectation(r.state));
                }
                break;
            case state::object_start:
            case state::object_key:
                if (isWhitespace(c)) {
                    ++i;
                } else if (c == '"') {
                    r.stringIsKey = true;
                    r.state = state::string_body;
                    ++i;
                } else if (c == '}' && r.state == state::object_start) {
                    --r.depth;
                    valueEnded(r);
                    ++i;
                } else {
                    failOn(r, i, c, expectation(r.state));
                }
                break;
            case state::object_colon:
                if (isWhitespace(c)) {
                    ++i;
                } else if (c == ':') {
                    r.state = state::object_value;
                    ++i;
                } else {
                    failOn(r, i, c, expectation(r.state));
                }
                break;
            case state::string_body: {
                // Plain ASCII text is the common case: skip it in one go.
                while (i < size && bytes[i] >= 0x20 && bytes[i] < 0x80 && bytes[i] != '"' &&
                       bytes[i] != '\\') {
                    ++i;
                }
                if (i == size) break;
                const unsigned char s = bytes[i];
                if (s == '"') {
                    if (r.stringIsKey) {
                        r.state = state::object_colon;
                    } else {
                        valueEnded(r);
                    }
                } else if (s == '\\') {
                    r.state = state::string_escape;
                } else if (s < 0x20) {
                    fail(r, i, {"unescaped control character ", describeByte(s), " in a string"});
                    break;
                } else if ((r.utf8Left = startCharacter(r, s)) != 0) {
                    r.state = state::string_utf8;
                } else {
                    fail(r, i, {"invalid UTF-8 in a string: found ", describeByte(s)});
                    break;
                }
                ++i;
                break;
            }
            case state::string_utf8:
                if (c < r.utf8Low || c > r.utf8High) {
                    fail(r, i,
                         {"invalid UTF-8 in a string: found ", describeByte(c),
                          ", expected a continuation byte"});
                    break;
                }
                r.utf8Low = 0x80;
                r.utf8High = 0xBF;
                if (--r.utf8Left == 0) r.state = state::string_body;
                ++i;
                break;
            case state::string_escape:
                if (c == 'u') {
                    r.hexLeft = 4;
                    r.state = state::string_hex;
                } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                           c == 'r' || c == 't') {
                    r.state = state::string_body;
                } else {
                    fail(r, i, {"invalid escape: found ", describeByte(c), " after '\\'"});
                    break;
                }
                ++i;
                break;
            case state::string_hex:
                if (!isHexDigit(c)) {
                    fail(r, i,
                         {"found ", describeByte(c), ", expected a hex digit of a \\u escape"});
                    break;
                }
                if (--r.hexLeft == 0) r.state = state::string_body;
                ++i;
                break;
            case state::number_minus:
                if (!isDigit(c)) {
                    failOn(r, i, c, "a digit after '-'");
                    break;
                }
                addDigit(r, c);
                r.state = c == '0' ? state::number_zero : state::number_integer;
                ++i;
                break;
            case state::number_integer:
                while (i < size && isDigit(bytes[i])) addDigit(r, bytes[i++]);
                if (i == size) break;
                [[fallthrough]];
            case state::number_zero: {
                const unsigned char n = bytes[i];
                if (n == '.') {
                    r.fractionOrExponent = true;
                    r.state = state::number_point;
                } else if (n == 'e' || n == 'E') {
                    r.fractionOrExponent = true;
                    r.state = state::number_exponent_mark;
                } else {
                    endNumber(r);  // the byte after the number is read by the next state
                    break;
                }
                keepNumberByte(r, n);
                ++i;
                break;
            }
            case state::number_point:
                if (!isDigit(c)) {
                    failOn(r, i, c, "a digit after '.'");
                    break;
                }
                keepNumberByte(r, c);
                r.state = state::number_fraction;
                ++i;
                break;
            case state::number_fraction:
                if (isDigit(c)) {
                    keepNumberByte(r, c);
                    ++i;
                } else if (c == 'e' || c == 'E') {
                    keepNumberByte(r, c);
                    r.state = state::number_exponent_mark;
                    ++i;
                } else {
                    endNumber(r);
                }
                break;
            case state::number_exponent_mark:
                if (c == '+' || c == '-') {
                    keepNumberByte(r, c);
                    r.state = state::number_exponent_sign;
                    ++i;
                    break;
                }
                [[fallthrough]];
            case state::number_exponent_sign:
                if (!isDigit(c)) {
                    failOn(r, i, c, "a digit of the exponent");
                    break;
                }
                keepNumberByte(r, c);
                r.state = state::number_exponent;
                ++i;
                break;
            case state::number_exponent:
                if (isDigit(c)) {
                    keepNumberByte(r, c);
                    ++i;
                } else {
                    endNumber(r);
                }
                break;
            case state::literal:
                if (c != static_cast<unsigned char>(r.literalText[r.literalRead])) {
                    failOn(r, i, c, joined({"'", r.literalText, "'"}));
                    break;
                }
                ++i;
                if (++r.literalRead == r.literalText.size()) valueEnded(r);
                break;
            case state::done:
            case state::failed:
                break;
        }
    }
    r.offset += i;
    const read_status status = r.state == state::done     ? read_status::done
                               : r.state == state::failed ? read_status::failed
                                                          : read_status::more;
    return {status, i};
}

read_status finishSwitchStateBody(switch_state_reader& reader) {
    fields& r = reader.fields_;
    switch (r.state) {
        case state::done:
            return read_status::done;
        case state::failed:
            return read_status::failed;
        case state::before_value:
            refuseAll(r, "the body holds no JSON value");
            r.state = state::failed;
            return read_status::failed;
        case state::number_zero:
        case state::number_integer:
        case state::number_fraction:
        case state::number_exponent:
            if (r.depth == 0) {
                endNumber(r);
                return read_status::done;
            }
            break;
        default:
            break;
    }
    refuseAll(r, joined({"the body ended at byte ", std::to_string(r.offset),
                         ", inside the JSON value"}));
    r.state = state::failed;
    return read_status::failed;
}

}  // namespace corvane
