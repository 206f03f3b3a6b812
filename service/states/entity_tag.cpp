// Entity tags from the start mark and a version; If-None-Match lists read by RFC 9110's rules.
#include "service/states/entity_tag.hpp"

#include <sys/random.h>

#include <unistd.h>
#include <charconv>
#include <chrono>
#include <cstring>

namespace corvane {

namespace {

void appendHex(char*& at, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
        *at++ = "0123456789abcdef"[(value >> shift) & 0xf];
}

// 64 random bits; where getrandom fails (it does not on Linux 3.17 and later), the clock and
// the process id, which still differ from one start to the next.
std::uint64_t drawStartMark() {
    std::uint64_t mark = 0;
    if (getrandom(&mark, sizeof mark, 0) == static_cast<ssize_t>(sizeof mark)) return mark;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::nanoseconds(now).count()) ^
           (static_cast<std::uint64_t>(getpid()) << 48);
}

struct start_mark {
    std::array<char, 16> digits;
    start_mark() {
        char* at = digits.data();
        appendHex(at, drawStartMark(), 16);
    }
};

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string_view processStartMark() {
    static const start_mark mark;
    return {mark.digits.data(), mark.digits.size()};
}

entity_tag makeEntityTag(std::uint64_t version) {
    return makeEntityTag(processStartMark(), version);
}

entity_tag makeEntityTag(std::string_view mark, std::uint64_t version) {
    constexpr std::size_t longestMark = 16;
    mark = mark.substr(0, longestMark);
    entity_tag tag;
    char* at = tag.bytes.data();
    *at++ = '"';
    std::memcpy(at, mark.data(), mark.size());
    at += mark.size();
    *at++ = '-';
    at = std::to_chars(at, tag.bytes.data() + tag.bytes.size(), version, 16).ptr;
    *at++ = '"';
    tag.size = static_cast<std::size_t>(at - tag.bytes.data());
    return tag;
}

bool noneMatchNames(std::string_view value, std::string_view tag) {
    // The opaque part of our tag, between its quotes.
    if (tag.size() < 2) return false;
    const std::string_view ours = tag.substr(1, tag.size() - 2);
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < value.size() && isSpace(value[at])) ++at;
    };
    // If-None-Match = "*" / #entity-tag; empty list elements (",,") are allowed and skipped.
    for (;;) {
        skipSpace();
        while (at < value.size() && (value[at] == ',' || isSpace(value[at]))) ++at;
        if (at >= value.size()) return false;
        if (value[at] == '*') {
            ++at;
            skipSpace();
            if (at == value.size() || value[at] == ',') return true;
            return false;
        }
        if (value.compare(at, 2, "W/") == 0) at += 2;
        if (at >= value.size() || value[at] != '"') return false;
        const std::size_t close = value.find('"', at + 1);
        if (close == std::string_view::npos) return false;
        if (value.substr(at + 1, close - at - 1) == ours) return true;
        at = close + 1;
        skipSpace();
        if (at < value.size() && value[at] != ',') return false;
    }
}

}  // namespace corvane
