// Cuts the input for libyaml's reader after every possible document marker.
#include "webhooks/yaml/yaml_feed.hpp"

#include <algorithm>
#include <cstring>

namespace corvane {

yaml_feed::yaml_feed(std::string_view input) : text(input) {
    // The same byte-order marks that libyaml recognises; anything else is UTF-8.
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
        unit = 2;
    } else if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFE &&
               static_cast<unsigned char>(text[1]) == 0xFF) {
        unit = 2;
        bigEndian = true;
    }
}

char32_t yaml_feed::unitAt(std::size_t offset) const {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (unit == 1) return byte(offset);
    // Half a unit at the end of the input gives a value that matches neither marker character nor
    // a surrogate.
    if (offset + 1 >= text.size()) return 0xFFFF;
    return bigEndian ? (byte(offset) << 8 | byte(offset + 1))
                     : (byte(offset + 1) << 8 | byte(offset));
}

std::size_t yaml_feed::charSizeAt(std::size_t offset) const {
    if (offset >= text.size()) return 0;
    char32_t lead = unitAt(offset);
    // In UTF-16 a high surrogate starts a pair, so the character takes 4 bytes.
    if (unit == 2) return lead >= 0xD800 && lead <= 0xDBFF ? 4 : 2;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Returns the end of the next piece, just past a possible marker and the character after it. For
// "a\n---\nb" the marker starts at 2 and the cut is 6, leaving "b" for the next piece; with no
// marker left, the piece runs to the end of the text.
std::size_t yaml_feed::findCut(std::size_t after) {
    const std::size_t end = text.size();
    for (std::size_t t = searchFrom; t + 3 * unit <= end; t += unit) {
        char32_t c = unitAt(t);
        if ((c != '-' && c != '.') || unitAt(t + unit) != c || unitAt(t + 2 * unit) != c) continue;
        // The scanner looks at the character after the three to tell a marker from text.
        std::size_t cut = std::min(end, t + 3 * unit + charSizeAt(t + 3 * unit));
        if (cut > after) {
            // Moves on by one unit, not three, because runs overlap: "-----" is cut at 4 and then
            // at 5.
            searchFrom = t + unit;
            return cut;
        }
    }
    searchFrom = end;
    return end;
}

std::size_t yaml_feed::read(unsigned char* buffer, std::size_t size) {
    if (position >= text.size()) return 0;
    // A piece larger than the buffer takes several reads, so a new cut is sought only once the
    // last one is reached.
    if (nextCut <= position) nextCut = findCut(position);
    std::size_t n = std::min(size, nextCut - position);
    std::memcpy(buffer, text.data() + position, n);
    position += n;
    return n;
}

int readYamlFeed(void* feed, unsigned char* buffer, std::size_t size, std::size_t* sizeRead) {
    *sizeRead = static_cast<yaml_feed*>(feed)->read(buffer, size);
    // To libyaml 1 means success; the end of the input is told by a size of 0.
    return 1;
}

}  // namespace corvane
