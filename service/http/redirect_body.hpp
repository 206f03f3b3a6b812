// The HTML body of a redirect: a link to the Location, escaped, made whole or piece by piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The one-line HTML body of a 301 answer to GET.
std::string redirectBody(std::string_view location);

// The length of redirectBody(location), without making it.
std::size_t redirectBodyLength(std::string_view location);

// Where the next piece of a redirect body starts.
struct redirect_cursor {
    std::size_t next = 0;  // the first character of the location not yet escaped
    bool started = false;  // the opening of the link is out
    bool done = false;     // the whole body is out
};

// Appends the next piece of redirectBody(location) to out, stopping once out holds at least
// `limit` bytes (a piece may exceed it by one escape), and moves the cursor past it.
void appendRedirectPiece(std::string& out, std::string_view location, redirect_cursor& at,
                         std::size_t limit);

}  // namespace corvane
