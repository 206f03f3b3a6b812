// Hands a text to libyaml's reader in pieces that end just after each possible document marker.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// libyaml's reader decodes and checks every byte it is given, ahead of the scanner. Cutting the
// input after each "---" or "..." and the character that follows keeps a bad byte after the end
// of the first document from failing it: once the scanner has taken such a marker, the parser
// is done and asks for nothing more.
struct yaml_feed {
    std::string_view text;
    std::size_t position = 0;
    std::size_t unit = 1;  // bytes per code unit: 2 for UTF-16
    bool bigEndian = false;
    std::size_t searchFrom = 0;  // where the search for the next marker goes on
    std::size_t nextCut = 0;     // the end of the current piece; 0 when not yet found

    explicit yaml_feed(std::string_view input);

    // Copies at most size bytes of the next piece; 0 only at the end of the text.
    std::size_t read(unsigned char* buffer, std::size_t size);

private:
    char32_t unitAt(std::size_t offset) const;
    std::size_t charSizeAt(std::size_t offset) const;
    std::size_t findCut(std::size_t after);
};

// A libyaml read handler over a yaml_feed.
int readYamlFeed(void* feed, unsigned char* buffer, std::size_t size, std::size_t* sizeRead);

}  // namespace corvane
