// The URL query of a hook request, and the check of the key that it carries.
#include "service/hooks/query.hpp"

#include <algorithm>

#include "service/http/request/hex_digit.hpp"

namespace corvane {

namespace {

// Decodes the byte at `i` of a query component and moves past it; false on a bad escape.
bool decodeByte(std::string_view text, std::size_t& i, char& byte) {
    char c = text[i++];
    if (c == '+') {
        byte = ' ';
    } else if (c != '%') {
        byte = c;
    } else {
        if (text.size() - i < 2) return false;
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        byte = static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Whether the component decodes, without a bad escape, to exactly `expected`; copies nothing.
bool decodesTo(std::string_view text, std::string_view expected) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size();) {
        char byte;
        if (!decodeByte(text, i, byte)) return false;
        if (at == expected.size() || expected[at++] != byte) return false;
    }
    return at == expected.size();
}

// Whether every "%" of the component starts a valid escape. Found with find, which is fast for
// a key without any.
bool wellEscaped(std::string_view text) {
    for (std::size_t at = text.find('%'); at != std::string_view::npos;
         at = text.find('%', at + 3)) {
        if (text.size() - at < 3 || hexDigit(text[at + 1]) < 0 || hexDigit(text[at + 2]) < 0)
            return false;
    }
    return true;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Bytes that stand for themselves are copied a run at a time.
        std::size_t run = i;
        while (run < text.size() && text[run] != '%' && text[run] != '+') ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        char byte;
        if (!decodeByte(text, i, byte)) return std::nullopt;
        out.push_back(byte);
    }
    return out;
}

}  // namespace

std::optional<std::string_view> firstRawQueryValue(std::string_view rawQuery,
                                                   std::string_view name) {
    while (!rawQuery.empty()) {
        // Two finds of one byte each (memchr): find_first_of would search the set for every byte.
        std::size_t cut = std::min(rawQuery.find('&'), rawQuery.size());
        cut = std::min(rawQuery.substr(0, cut).find(';'), cut);
        std::string_view pair = rawQuery.substr(0, cut);
        rawQuery.remove_prefix(cut < rawQuery.size() ? cut + 1 : cut);
        if (pair.empty()) continue;
        std::size_t equals = pair.find('=');
        std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        if (!decodesTo(pair.substr(0, equals), name)) continue;
        // A bad escape in the value drops this pair only; a later one may still count.
        if (wellEscaped(value)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
    const std::optional<std::string_view> raw = firstRawQueryValue(rawQuery, name);
    if (!raw) return std::nullopt;
    return decode(*raw);
}

bool encodedKeyMatches(std::string_view encoded, std::string_view secret) {
    // A key with nothing to decode is compared as it stands (most are).
    if (encoded.find('%') == std::string_view::npos && encoded.find('+') == std::string_view::npos)
        return keyMatches(encoded, secret);
    // Otherwise decoded byte by byte as it is compared; every difference is accumulated, so no
    // branch depends on the secret's bytes, and the time on the encoded key alone.
    unsigned difference = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < encoded.size(); ++at) {
        char byte;
        if (!decodeByte(encoded, i, byte)) return false;
        const unsigned char expected =
            at < secret.size() ? static_cast<unsigned char>(secret[at]) : 0;
        difference |= static_cast<unsigned char>(byte) ^ expected;
    }
    difference |= at == secret.size() ? 0U : 1U;
    return at != 0 && difference == 0;
}

bool keyMatches(std::string_view provided, std::string_view secret) {
    if (provided.empty()) return false;
    // Accumulate every difference; no branch depends on the bytes compared.
    unsigned difference = provided.size() == secret.size() ? 0U : 1U;
    for (std::size_t i = 0; i < provided.size(); ++i) {
        unsigned char expected = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        difference |= static_cast<unsigned char>(provided[i]) ^ expected;
    }
    return difference == 0;
}

}  // namespace corvane
