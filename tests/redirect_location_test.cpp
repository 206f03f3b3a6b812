// A redirect's Location and HTML body made from its unescaped text, whole and piece by piece.
#include "service/http/answer/redirect_location.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "service/http/answer/redirect_body.hpp"
#include "service/http/request/clean_path.hpp"

namespace {

using corvane::redirect_location;

// The text "origin" + path + "?q=&", with the path the part that is escaped.
redirect_location aroundPath(std::string_view path) {
    // The origin is 10 bytes long, so for the path "/a" the escaped part runs from offset 10 up
    // to, but not including, 12. The quote at the very end lies outside that part and must come
    // through unescaped.
    const std::string origin = "http://h:1";
    return redirect_location{origin + std::string(path) + "?q=&\"", origin.size(),
                             origin.size() + path.size()};
}

TEST(RedirectLocation, EncodesWhatCannotStandInAPathAndOnlyThere) {
    struct row {
        std::string_view path;
        std::string_view escaped;
    };
    // The row with control bytes gives its length, 6, because a string_view made from the bare
    // literal would stop at the zero byte.
    const std::vector<row> rows = {
        {"/a/b-c_d.e~f", "/a/b-c_d.e~f"},
        {"/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
        {"/with space", "/with%20space"},
        {"/q?#%", "/q%3F%23%25"},
        {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {std::string_view("/\0\x1f\x7f\x80\xff", 6), "/%00%1F%7F%80%FF"},
        {"", ""},
    };
    for (const row& r : rows) {
        const redirect_location location = aroundPath(r.path);
        const std::string text = corvane::locationText(location);
        // What lies before and after the path stands as it is.
        EXPECT_EQ(text, "http://h:1" + std::string(r.escaped) + "?q=&\"") << "path: " << r.path;
        // The length is worked out apart from the text, so the two must agree for each path,
        // including an empty one and one where a byte grows to three.
        EXPECT_EQ(corvane::locationLength(location), text.size()) << "path: " << r.path;
        // Decoding gives the path back.
        std::string decoded;
        ASSERT_TRUE(corvane::percentDecodePath(r.escaped, decoded));
        EXPECT_EQ(decoded, r.path);
    }
    // A plain location has no part to escape: even a space and a quote stay as they are.
    EXPECT_EQ(corvane::locationText(corvane::plainLocation("/a b\"?<")), "/a b\"?<");
}

// The locations of these tests: escapes at the ends, in runs, and none.
std::vector<redirect_location> someLocations() {
    // A path of 3000 quotes grows to 9000 bytes, so it needs several pieces at a limit of 1000. In
    // the third location the escaped part is the whole text: 502 bytes that become 1502.
    return {aroundPath("/tree/"), aroundPath("/\"a b\"/"), aroundPath(std::string(3000, '"')),
            redirect_location{"/" + std::string(500, '<') + "x", 0, 502},
            corvane::plainLocation("/h?" + std::string(3000, '&') + "x'<>\"")};
}

// The cursor carries the position from one call to the next, so the pieces joined in order must
// equal the text built at once.
TEST(RedirectLocation, PiecesOfAnyLimitMakeTheWholeLocation) {
    for (const redirect_location& location : someLocations()) {
        const std::string whole = corvane::locationText(location);
        // Limits 1 and 2 are shorter than a three-byte escape such as %22, so the cursor must also
        // be able to stop inside one.
        for (const std::size_t limit : {1u, 2u, 3u, 4u, 16u, 1000u, 16384u}) {
            std::string joined, piece;
            corvane::location_cursor at;
            // The size check ends the loop when the pieces run past the whole text, so that such
            // an error shows as a failed comparison and not as an endless loop.
            while (!corvane::locationDone(location, at) && joined.size() <= whole.size()) {
                piece.clear();
                corvane::appendLocationPiece(piece, location, at, limit);
                // An escape may be split between pieces: no piece passes the limit.
                EXPECT_LE(piece.size(), limit);
                if (!corvane::locationDone(location, at)) {
                    // A piece may fall short of the limit only when it is the last.
                    EXPECT_EQ(piece.size(), limit);
                }
                joined += piece;
            }
            EXPECT_EQ(joined, whole) << whole.substr(0, 40) << " in pieces of " << limit;
        }
    }
}

// The location is escaped twice for the body: first as a path, then for HTML, where & becomes
// &amp; and a quote &#34;. The pieces and the length, both made straight from the location, must
// agree with the body built from the finished text.
TEST(RedirectLocation, TheBodyLinksToTheEscapedLocationInPiecesOfAnyLimit) {
    EXPECT_EQ(corvane::redirectBody("/t/?a=1&b=\"<x>'"),
              "<a href=\"/t/?a=1&amp;b=&#34;&lt;x&gt;&#39;\">Moved Permanently</a>.\n\n");
    for (const redirect_location& location : someLocations()) {
        const std::string whole = corvane::redirectBody(corvane::locationText(location));
        EXPECT_EQ(corvane::redirectBodyLength(location), whole.size());
        for (const std::size_t limit : {1u, 5u, 16u, 1000u, 16384u}) {
            std::string joined, piece;
            corvane::redirect_cursor at;
            while (!at.done && joined.size() <= whole.size()) {
                piece.clear();
                corvane::appendRedirectPiece(piece, location, at, limit);
                // Unlike a location piece, a body piece may pass its limit, but by 26 bytes at
                // most. That is the length of the closing text, from the quote that ends the href
                // to the last newline.
                EXPECT_LT(piece.size(), limit + 27) << limit;
                joined += piece;
            }
            EXPECT_EQ(joined, whole) << whole.substr(0, 40) << " in pieces of " << limit;
        }
    }
}

}  // namespace
