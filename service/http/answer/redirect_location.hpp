// A redirect's Location kept as the text it is made of, its escaped bytes made as they are sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The Location is `text` with the bytes of [escapedFrom, escapedTo) that may not stand as
// themselves in a URL path percent-encoded, the rest as it is. Escaped, a path may be three times
// its length; kept like this, a redirect holds its target's length once.
struct redirect_location {
    std::string text;
    std::size_t escapedFrom = 0;
    std::size_t escapedTo = 0;
};

// A Location that is `text` as it stands.
redirect_location plainLocation(std::string_view text);

// Where the next byte of a Location comes from.
struct location_cursor {
    std::size_t next = 0;  // the byte of the text it comes from
    unsigned within = 0;   // how much of that byte's "%XX" is out already
};

// The next byte of the Location, moving past it; -1 at its end.
int nextLocationByte(const redirect_location& location, location_cursor& at);

// Whether the cursor has passed the whole Location.
inline bool locationDone(const redirect_location& location, const location_cursor& at) {
    return at.next >= location.text.size();
}

// The length of the Location, without making it.
std::size_t locationLength(const redirect_location& location);

// The whole Location.
std::string locationText(const redirect_location& location);

// Appends the Location's next bytes to out until out holds `limit` bytes or the Location ends.
void appendLocationPiece(std::string& out, const redirect_location& location, location_cursor& at,
                         std::size_t limit);

}  // namespace corvane
