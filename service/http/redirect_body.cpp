// The HTML body of a redirect, escaped as it is produced so that a long query needs no copy.
#include "service/http/redirect_body.hpp"

namespace corvane {
namespace {

// Builds the HTML link for a redirect, whole or in pieces, with one table of escapes shared by the
// writer and the length count so that both agree. The caller keeps a cursor between pieces. It
// indexes the unescaped location, which suffices because an escape is never split across two
// pieces.
constexpr std::string_view opening = "<a href=\"";
constexpr std::string_view closing = "\">Moved Permanently</a>.\n\n";

std::string_view escaped(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&#34;";
        case '\'':
            return "&#39;";
        default:
            return {};
    }
}

}  // namespace

std::string redirectBody(std::string_view location) {
    std::string body;
    redirect_cursor at;
    appendRedirectPiece(body, location, at, std::string::npos);
    return body;
}

std::size_t redirectBodyLength(std::string_view location) {
    std::size_t length = opening.size() + closing.size();
    // For "/a?b&c" the six characters count as ten, since "&" becomes five, plus 9 and 26 for
    // opening and closing: 45.
    for (const char c : location) {
        const std::string_view replacement = escaped(c);
        length += replacement.empty() ? 1 : replacement.size();
    }
    return length;
}

void appendRedirectPiece(std::string& out, std::string_view location, redirect_cursor& at,
                         std::size_t limit) {
    if (!at.started) {
        out.append(opening);
        at.started = true;
    }
    while (at.next < location.size() && out.size() < limit) {
        // Runs that need no escape go in whole.
        std::size_t end = at.next;
        // The limit counts everything already in out, not just this piece.
        while (end < location.size() && escaped(location[end]).empty() &&
               out.size() + (end - at.next) < limit)
            ++end;
        out.append(location.substr(at.next, end - at.next));
        at.next = end;
        if (at.next < location.size() && out.size() < limit) {
            const std::string_view replacement = escaped(location[at.next]);
            if (replacement.empty()) continue;
            out.append(replacement);
            ++at.next;
        }
    }
    // A piece that fills up exactly at the location's end leaves the closing to another call. Once
    // done is set, a further call would append it again.
    if (at.next == location.size() && out.size() < limit) {
        out.append(closing);
        at.done = true;
    }
}

}  // namespace corvane
