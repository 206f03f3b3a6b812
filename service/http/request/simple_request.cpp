// A conservative reader of plain requests: one pass over the bytes, words at a time where it can,
// and anything it does not know for certain left to the general parser.
#include "service/http/request/simple_request.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

enum : unsigned char {
    tokenChar = 1,    // tchar: names and methods
    visibleChar = 2,  // VCHAR without obs-text: targets
    valueChar = 4,    // field values: VCHAR, space and tab
};

constexpr std::array<unsigned char, 256> makeClasses() {
    std::array<unsigned char, 256> classes{};
    for (int c = 0x21; c < 0x7f; ++c) classes[c] = visibleChar | valueChar;
    classes[' '] = classes['\t'] = valueChar;
    for (int c = '0'; c <= '9'; ++c) classes[c] |= tokenChar;
    for (int c = 'a'; c <= 'z'; ++c) {
        classes[c] |= tokenChar;
        classes[c - 'a' + 'A'] |= tokenChar;
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
        classes[static_cast<unsigned char>(c)] |= tokenChar;
    return classes;
}

constexpr std::array<unsigned char, 256> classes = makeClasses();

bool isIn(char c, unsigned char kind) {
    return (classes[static_cast<unsigned char>(c)] & kind) != 0;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Targets and values are most of a head's bytes: they are passed over eight at a time while
// every byte of a word is plain, from `lowest` to "~"; the first byte that is not is found
// exactly, since no borrow or carry reaches it from the plain bytes below it.
constexpr std::uint64_t eachByte = 0x0101010101010101;
constexpr std::uint64_t highBits = 0x8080808080808080;

const char* skipPlain(const char* p, const char* end, unsigned char lowest) {
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // A high bit for a byte below `lowest`, for DEL (its increment) and for obs-text.
        const std::uint64_t flagged =
            (((word - eachByte * lowest) & ~word) | word | (word + eachByte)) & highBits;
        if (flagged != 0) {
            if constexpr (std::endian::native == std::endian::little)
                p += std::countr_zero(flagged) / 8;
            return p;
        }
        p += 8;
    }
    return p;
}

// Whether a token or field value equals a lower-case name of letters and "-", in any case:
// among the bytes a token or value may hold, only a letter's other case meets a letter when
// the 0x20 bit is set, and only "-" itself meets "-".
bool named(std::string_view token, std::string_view lower) {
    if (token.size() != lower.size()) return false;
    for (std::size_t i = 0; i < token.size(); ++i)
        if ((token[i] | 0x20) != lower[i]) return false;
    return true;
}

// The fields this reader acts on. `refused` ones change the framing or need an interim answer:
// the general parser and the head checks deal with them.
enum class known_field {
    none,
    host,
    content_length,
    connection,
    if_none_match,
    if_modified_since,
    prefer,
    refused
};

known_field knownField(std::string_view name) {
    switch (name.size()) {
        case 4:
            return named(name, "host") ? known_field::host : known_field::none;
        case 6:
            if (named(name, "prefer")) return known_field::prefer;
            return named(name, "expect") ? known_field::refused : known_field::none;
        case 7:
            return named(name, "upgrade") ? known_field::refused : known_field::none;
        case 10:
            return named(name, "connection") ? known_field::connection : known_field::none;
        case 13:
            return named(name, "if-none-match") ? known_field::if_none_match : known_field::none;
        case 14:
            return named(name, "content-length") ? known_field::content_length : known_field::none;
        case 16:
            return named(name, "proxy-connection") ? known_field::refused : known_field::none;
        case 17:
            if (named(name, "if-modified-since")) return known_field::if_modified_since;
            return named(name, "transfer-encoding") ? known_field::refused : known_field::none;
        default:
            return known_field::none;
    }
}

// A common field name with its colon, matched sixteen bytes at a time: letters in either case,
// every other byte exactly, so a match is a token name followed by ":" and needs no scan.
struct name_pattern {
    std::uint64_t text[2] = {};  // the lower-case name and colon, zero past them
    std::uint64_t fold[2] = {};  // 0x20 at its letters
    std::uint64_t mask[2] = {};  // 0xff over its bytes
    std::size_t length = 0;      // its bytes, the colon included
    known_field field = known_field::none;
};

constexpr name_pattern pattern(std::string_view withColon, known_field field) {
    name_pattern made;
    made.length = withColon.size();
    made.field = field;
    for (std::size_t i = 0; i < withColon.size(); ++i) {
        const std::size_t shift =
            8 * (std::endian::native == std::endian::little ? i % 8 : 7 - i % 8);
        const auto c = static_cast<unsigned char>(withColon[i]);
        made.text[i / 8] |= std::uint64_t{c} << shift;
        made.mask[i / 8] |= std::uint64_t{0xff} << shift;
        if (c >= 'a' && c <= 'z') made.fold[i / 8] |= std::uint64_t{0x20} << shift;
    }
    return made;
}

constexpr name_pattern hostName = pattern("host:", known_field::host);
constexpr name_pattern contentLengthName = pattern("content-length:", known_field::content_length);
constexpr name_pattern contentTypeName = pattern("content-type:", known_field::none);
constexpr name_pattern connectionName = pattern("connection:", known_field::connection);
constexpr name_pattern ifNoneMatchName = pattern("if-none-match:", known_field::if_none_match);
constexpr name_pattern preferName = pattern("prefer:", known_field::prefer);
constexpr name_pattern userAgentName = pattern("user-agent:", known_field::none);
constexpr name_pattern acceptName = pattern("accept:", known_field::none);

bool matches(const std::uint64_t (&words)[2], const name_pattern& name) {
    return ((words[0] & name.mask[0]) | name.fold[0]) == name.text[0] &&
           ((words[1] & name.mask[1]) | name.fold[1]) == name.text[1];
}

// The common name the line at `p` starts with, if any; 16 bytes must be there to read.
const name_pattern* commonName(const char* p) {
    std::uint64_t words[2];
    std::memcpy(words, p, sizeof words);
    const name_pattern* candidates[3] = {};
    switch (*p | 0x20) {
        case 'h':
            candidates[0] = &hostName;
            break;
        case 'c':
            candidates[0] = &contentLengthName;
            candidates[1] = &contentTypeName;
            candidates[2] = &connectionName;
            break;
        case 'i':
            candidates[0] = &ifNoneMatchName;
            break;
        case 'p':
            candidates[0] = &preferName;
            break;
        case 'u':
            candidates[0] = &userAgentName;
            break;
        case 'a':
            candidates[0] = &acceptName;
            break;
        default:
            return nullptr;
    }
    for (const name_pattern* candidate : candidates)
        if (candidate && matches(words, *candidate)) return candidate;
    return nullptr;
}

// Plain digits only, and few enough that no body of that length could be in the input unseen.
bool readLength(std::string_view value, std::uint64_t& length) {
    if (value.empty() || value.size() > 15) return false;
    length = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

simple_read readSimpleRequest(std::string_view bytes, std::size_t headLimit, simple_request& out) {
    // The head is looked for within the limit only; one that does not end there is the
    // parser's to refuse.
    const char* const begin = bytes.data();
    const char* const end = begin + std::min(bytes.size(), headLimit);
    const simple_read ranOut =
        bytes.size() >= headLimit ? simple_read::other : simple_read::partial;
    const char* p = begin;

    const char* const methodStart = p;
    while (p != end && isIn(*p, tokenChar)) ++p;
    if (p == end) return ranOut;
    if (p == methodStart || *p != ' ') return simple_read::other;
    const std::string_view method(methodStart, static_cast<std::size_t>(p - methodStart));
    ++p;

    if (p == end) return ranOut;
    if (*p != '/') return simple_read::other;
    const char* const targetStart = p;
    p = skipPlain(p, end, 0x21);
    while (p != end && isIn(*p, visibleChar)) ++p;
    if (p == end) return ranOut;
    if (*p != ' ') return simple_read::other;
    const std::string_view target(targetStart, static_cast<std::size_t>(p - targetStart));
    ++p;

    constexpr std::string_view version = "HTTP/1.1\r\n";
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left < version.size())
        return std::string_view(p, left) == version.substr(0, left) ? ranOut : simple_read::other;
    if (std::string_view(p, version.size()) != version) return simple_read::other;
    p += version.size();

    std::size_t hosts = 0;
    bool hasLength = false, hasConnection = false, hasNoneMatch = false, hasModifiedSince = false,
         hasPrefer = false;
    std::uint64_t length = 0;
    bool keepAlive = true;
    std::string_view ifNoneMatch, ifModifiedSince, prefer;
    for (;;) {
        if (p == end) return ranOut;
        if (*p == '\r') {
            if (end - p < 2) return ranOut;
            if (p[1] != '\n') return simple_read::other;
            p += 2;
            break;
        }
        known_field field = known_field::none;
        if (const name_pattern* common = end - p >= 16 ? commonName(p) : nullptr) {
            field = common->field;
            p += common->length;
        } else {
            // A line that starts with a space or tab (a folded value) has no token here.
            const char* const nameStart = p;
            while (p != end && isIn(*p, tokenChar)) ++p;
            if (p == end) return ranOut;
            if (p == nameStart || *p != ':') return simple_read::other;
            field =
                knownField(std::string_view(nameStart, static_cast<std::size_t>(p - nameStart)));
            ++p;
        }
        while (p != end && isBlank(*p)) ++p;
        const char* const valueStart = p;
        p = skipPlain(p, end, 0x20);
        while (p != end && isIn(*p, valueChar)) ++p;
        if (p == end) return ranOut;
        // A bare LF, a CR alone, NUL, control bytes and obs-text all end the value here.
        if (*p != '\r') return simple_read::other;
        if (end - p < 2) return ranOut;
        if (p[1] != '\n') return simple_read::other;
        const char* valueEnd = p;
        while (valueEnd != valueStart && isBlank(valueEnd[-1])) --valueEnd;
        const std::string_view value(valueStart, static_cast<std::size_t>(valueEnd - valueStart));
        p += 2;

        switch (field) {
            case known_field::none:
                break;
            case known_field::host:
                ++hosts;
                break;
            case known_field::content_length:
                if (hasLength || !readLength(value, length)) return simple_read::other;
                hasLength = true;
                break;
            case known_field::connection:
                if (hasConnection) return simple_read::other;
                hasConnection = true;
                if (named(value, "close")) {
                    keepAlive = false;
                } else if (!named(value, "keep-alive")) {
                    return simple_read::other;
                }
                break;
            case known_field::if_none_match:
                if (hasNoneMatch) return simple_read::other;
                hasNoneMatch = true;
                ifNoneMatch = value;
                break;
            case known_field::if_modified_since:
                if (hasModifiedSince) return simple_read::other;
                hasModifiedSince = true;
                ifModifiedSince = value;
                break;
            case known_field::prefer:
                if (hasPrefer) return simple_read::other;
                hasPrefer = true;
                prefer = value;
                break;
            case known_field::refused:
                return simple_read::other;
        }
    }
    // Without exactly one Host the head checks refuse the request.
    if (hosts != 1) return simple_read::other;
    const std::size_t headLength = static_cast<std::size_t>(p - begin);
    // A body still to come is streamed through the parser.
    if (length > bytes.size() - headLength) return simple_read::other;

    out.method = method;
    out.target = target;
    out.body = std::string_view(p, static_cast<std::size_t>(length));
    out.ifNoneMatch = ifNoneMatch;
    out.ifModifiedSince = ifModifiedSince;
    out.prefer = prefer;
    out.length = headLength + static_cast<std::size_t>(length);
    out.keepAlive = keepAlive;
    return simple_read::whole;
}

bool mayEndHead(std::string_view bytes, std::size_t known) {
    // The empty line may have begun in the last three bytes that were known.
    return bytes.find("\r\n\r\n", known < 3 ? 0 : known - 3) != std::string_view::npos;
}

}  // namespace corvane
