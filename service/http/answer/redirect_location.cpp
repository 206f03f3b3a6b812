// The bytes of a Location made from its text: a range of it percent-encoded where needed.
#include "service/http/answer/redirect_location.hpp"

#include "service/http/request/clean_path.hpp"

namespace corvane {
namespace {

// Produces a Location's bytes from its text, singly or in runs. Reading, counting and appending
// share one test for which bytes are encoded, so the counted length matches the output. Progress
// lives in the cursor alone, so the text must not change between calls.
constexpr char hexDigits[] = "0123456789ABCDEF";

bool isEscaped(const redirect_location& location, std::size_t at) {
    return at >= location.escapedFrom && at < location.escapedTo && !staysInPath(location.text[at]);
}

}  // namespace

redirect_location plainLocation(std::string_view text) {
    return redirect_location{std::string(text), 0, 0};
}

int nextLocationByte(const redirect_location& location, location_cursor& at) {
    if (at.next >= location.text.size()) return -1;
    // Unsigned, so that bytes from 0x80 up cannot be mistaken for the -1 of the end.
    const auto byte = static_cast<unsigned char>(location.text[at.next]);
    if (!isEscaped(location, at.next)) {
        ++at.next;
        return byte;
    }
    // An encoded 0xE9 takes three calls, '%', 'E', '9'; only the third moves on to the next byte
    // of the text.
    const unsigned part = at.within;
    if (++at.within == 3) {
        at.within = 0;
        ++at.next;
    }
    if (part == 0) return '%';
    return hexDigits[part == 1 ? byte >> 4 : byte & 0xF];
}

std::size_t locationLength(const redirect_location& location) {
    std::size_t length = location.text.size();
    // The range must end within the text, as it is indexed here without a bounds check.
    for (std::size_t i = location.escapedFrom; i < location.escapedTo; ++i)
        if (isEscaped(location, i)) length += 2;
    return length;
}

std::string locationText(const redirect_location& location) {
    std::string out;
    location_cursor at;
    appendLocationPiece(out, location, at, std::string::npos);
    return out;
}

void appendLocationPiece(std::string& out, const redirect_location& location, location_cursor& at,
                         std::size_t limit) {
    const std::string_view text = location.text;
    while (at.next < text.size() && out.size() < limit) {
        // Encoded bytes go singly because the limit may fall inside a "%XX"; the cursor resumes
        // there.
        if (isEscaped(location, at.next)) {
            out.push_back(static_cast<char>(nextLocationByte(location, at)));
            continue;
        }
        // A run that stands as it is goes in whole.
        std::size_t end = at.next + 1;
        while (end < text.size() && !isEscaped(location, end) &&
               out.size() + (end - at.next) < limit)
            ++end;
        out.append(text.substr(at.next, end - at.next));
        at.next = end;
    }
}

}  // namespace corvane
