// The pieces libyaml's reader is fed in: each ends just after a possible document marker.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "webhooks/yaml/yaml_feed.hpp"

namespace {

// Reads the whole text through the feed, size bytes at most per call.
std::vector<std::string> pieces(std::string_view text, std::size_t size) {
    corvane::yaml_feed feed(text);
    std::vector<std::string> out;
    std::string buffer(size, '\0');
    while (std::size_t n = feed.read(reinterpret_cast<unsigned char*>(buffer.data()), size))
        out.emplace_back(buffer.data(), n);
    return out;
}

TEST(YamlFeed, EveryPieceEndsJustAfterAPossibleMarker) {
    EXPECT_EQ(pieces("- a\n--- b\n...\nc", 100),
              (std::vector<std::string>{"- a\n--- ", "b\n...\n", "c"}));
    EXPECT_EQ(pieces("----x", 100), (std::vector<std::string>{"----", "x"}));
    // The character after the three is taken whole, however many bytes it has.
    EXPECT_EQ(pieces("---\xC2\x85rest", 100), (std::vector<std::string>{"---\xC2\x85", "rest"}));
    EXPECT_EQ(pieces("no markers", 100), (std::vector<std::string>{"no markers"}));
    EXPECT_EQ(pieces("", 100), (std::vector<std::string>{}));
    EXPECT_EQ(pieces("x...", 100), (std::vector<std::string>{"x..."}));
}

TEST(YamlFeed, UnitsOfUtf16AreTwoBytes) {
    const std::string text("\xFF\xFE-\0-\0-\0 \0a\0", 12);
    EXPECT_EQ(pieces(text, 100), (std::vector<std::string>{text.substr(0, 10), text.substr(10)}));
    const std::string bigEndian("\xFE\xFF\0-\0-\0-\xD8\x3D\xDE\x00\0a", 14);
    EXPECT_EQ(pieces(bigEndian, 100),
              (std::vector<std::string>{bigEndian.substr(0, 12), bigEndian.substr(12)}));
}

TEST(YamlFeed, AnyBufferSizeDeliversTheWholeTextInOrder) {
    const std::string text = "%YAML 1.1\n---\n- {name: a}\n...\n--- x\n-----\n....\n\xE2\x80\xA8";
    for (std::size_t size = 1; size <= text.size() + 1; ++size) {
        std::string joined;
        for (const std::string& piece : pieces(text, size)) {
            EXPECT_LE(piece.size(), size);
            joined += piece;
        }
        EXPECT_EQ(joined, text) << size;
    }
}

}  // namespace
