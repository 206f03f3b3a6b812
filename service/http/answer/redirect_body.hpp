// The HTML body of a redirect: a link to the Location, escaped, made whole or piece by piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/http/answer/redirect_location.hpp"

namespace corvane {

// The one-line HTML body of a 301 answer to GET.
std::string redirectBody(std::string_view location);

// The length of the body for this Location, without making it or the Location.
std::size_t redirectBodyLength(const redirect_location& location);

// Where the next piece of a redirect body starts.
struct redirect_cursor {
    location_cursor next;  // the first byte of the Location not yet escaped
    bool started = false;  // the opening of the link is out
    bool done = false;     // the whole body is out
};

// Appends the next piece of the body for this Location to out, stopping once out holds at least
// `limit` bytes (a piece may exceed it by one escape), and moves the cursor past it.
void appendRedirectPiece(std::string& out, const redirect_location& location, redirect_cursor& at,
                         std::size_t limit);

}  // namespace corvane
