// The HTML body of a redirect, escaped as it is produced so that a long query needs no copy.
#include "service/http/answer/redirect_body.hpp"

namespace corvane {
namespace {

// Wraps a Location in an HTML link, escaping the bytes its cursor yields. The whole body comes
// from the piecewise path run without a limit, while the length comes from a separate walk, so
// both must apply the same escapes and fixed ends. Between pieces only the cursor remembers what
// is out.
constexpr std::string_view opening = "<a href=\"";
constexpr std::string_view closing = "\">Moved Permanently</a>.\n\n";

// An empty result means the byte stands for itself.
std::string_view escaped(int c) {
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
    appendRedirectPiece(body, plainLocation(location), at, std::string::npos);
    return body;
}

std::size_t redirectBodyLength(const redirect_location& location) {
    std::size_t length = opening.size() + closing.size();
    location_cursor at;
    for (int c = nextLocationByte(location, at); c >= 0; c = nextLocationByte(location, at)) {
        const std::string_view replacement = escaped(c);
        // For "/a?b&c" this adds 5 + 5 = 10 to the 35 fixed bytes.
        length += replacement.empty() ? 1 : replacement.size();
    }
    return length;
}

void appendRedirectPiece(std::string& out, const redirect_location& location, redirect_cursor& at,
                         std::size_t limit) {
    if (!at.started) {
        out.append(opening);
        at.started = true;
    }
    while (!locationDone(location, at.next) && out.size() < limit) {
        const int c = nextLocationByte(location, at.next);
        const std::string_view replacement = escaped(c);
        if (replacement.empty()) {
            out.push_back(static_cast<char>(c));
        } else {
            out.append(replacement);
        }
    }
    // If the limit is reached right at the Location's end, the closing waits for another call. A
    // call after done would append it again.
    if (locationDone(location, at.next) && out.size() < limit) {
        out.append(closing);
        at.done = true;
    }
}

}  // namespace corvane
