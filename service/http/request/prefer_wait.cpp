// Reads Prefer: preference *( "," preference ), preference = token [ "=" word ] *( ";" param ).
#include "service/http/request/prefer_wait.hpp"

#include <limits>

namespace corvane {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

bool isTokenChar(char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct cursor {
    std::string_view text;
    std::size_t at = 0;
    bool done() const { return at >= text.size(); }
    char peek() const { return text[at]; }
    void skipSpace() {
        while (!done() && isSpace(peek())) ++at;
    }
    std::string_view token() {
        const std::size_t start = at;
        while (!done() && isTokenChar(peek())) ++at;
        return text.substr(start, at - start);
    }
    // A token or a quoted string, its quotes and escapes removed only as far as telling its end.
    std::string_view word(bool& quoted) {
        quoted = !done() && peek() == '"';
        if (!quoted) return token();
        const std::size_t start = ++at;
        while (!done() && peek() != '"') at += peek() == '\\' ? 2 : 1;
        const std::string_view inside = text.substr(start, std::min(at, text.size()) - start);
        if (!done()) ++at;
        return inside;
    }
    // Skips to just past the next "," outside a quoted string.
    void skipPastComma() {
        while (!done() && peek() != ',') {
            if (peek() == '"') {
                bool quoted = false;
                word(quoted);
            } else {
                ++at;
            }
        }
        if (!done()) ++at;
    }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    }
    return true;
}

// delta-seconds: digits only; a value past what fits reads as the largest.
std::optional<std::uint64_t> seconds(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::numeric_limits<std::uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> preferredWait(std::string_view fieldValue) {
    cursor in{fieldValue};
    while (!in.done()) {
        in.skipSpace();
        const std::string_view name = in.token();
        if (!equalsIgnoringCase(name, "wait")) {
            in.skipPastComma();
            continue;
        }
        in.skipSpace();
        if (in.done() || in.peek() != '=') return std::nullopt;
        ++in.at;
        in.skipSpace();
        bool quoted = false;
        const std::string_view value = in.word(quoted);
        in.skipSpace();
        // Only parameters (";...") or the next preference may follow the value.
        if (!in.done() && in.peek() != ';' && in.peek() != ',') return std::nullopt;
        return seconds(value);
    }
    return std::nullopt;
}

}  // namespace corvane
