// Path cleaning and percent-decoding of request paths.
#include "service/http/request/clean_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using corvane::cleanPath;
using corvane::isCleanPath;
using corvane::percentDecodePath;

TEST(CleanPath, Table) {
    struct row {
        std::string_view path;
        std::string_view cleaned;
    };
    // A trailing slash survives cleaning, but a final dot element does not leave one: "/a/./"
    // gives "/a/" and "/a/." gives "/a". In "/a/./../b/./c/.." the first ".." removes a and the
    // last removes c, which leaves "/b". At the root ".." has no effect, and "..." or "..b" are
    // ordinary names.
    const std::vector<row> rows = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"a/", "/a/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"//", "/"},
        {"//a", "/a"},
        {"/a//b", "/a/b"},
        {"/a///b//", "/a/b/"},
        {"/.", "/"},
        {"/./", "/"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/a/./b", "/a/b"},
        {"/..", "/"},
        {"/../", "/"},
        {"/../a", "/a"},
        {"/../../a/", "/a/"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/b/../../c", "/c"},
        {"/a/b/../../../c", "/c"},
        {"/a/./../b/./c/..", "/b"},
        {"/.a/..b/a.", "/.a/..b/a."},
        {"/.../a", "/.../a"},
        {"/a b/%", "/a b/%"},
    };
    for (const row& r : rows) EXPECT_EQ(cleanPath(r.path), r.cleaned) << "path: " << r.path;
}

// Every path over a small alphabet: cleaning is idempotent, its result is clean, and the quick
// test agrees with it.
TEST(CleanPath, QuickTestAgreesWithCleaningOnEveryShortPath) {
    // Each round extends only the paths of the current length by the three characters, so lengths
    // 0 to 8 give 1 + 3 + 9 + ... + 6561 = 9841 paths.
    std::vector<std::string> paths = {""};
    for (std::size_t length = 0; length < 8; ++length) {
        // The new paths are gathered apart because growing the vector being iterated would
        // invalidate the loop.
        std::vector<std::string> longer;
        for (const std::string& p : paths)
            if (p.size() == length)
                for (char c : std::string_view("/.a")) longer.push_back(p + c);
        paths.insert(paths.end(), longer.begin(), longer.end());
    }
    ASSERT_GT(paths.size(), 3000u);
    for (const std::string& p : paths) {
        std::string cleaned = cleanPath(p);
        // Paths without a leading slash, the empty one included, count as not clean, since
        // cleaning adds it.
        EXPECT_EQ(isCleanPath(p), cleaned == p) << "path: " << p;
        EXPECT_TRUE(isCleanPath(cleaned)) << "path: " << p << " cleaned: " << cleaned;
        EXPECT_EQ(cleanPath(cleaned), cleaned) << "path: " << p;
    }
}

TEST(PercentDecodePath, Table) {
    struct row {
        std::string_view path;
        bool ok;
        std::string_view decoded;
    };
    // Decoding happens once and leaves '+' alone. The row with a zero byte gives its length, as a
    // plain literal would end at that byte.
    const std::vector<row> rows = {
        {"/plain", true, "/plain"},
        {"/with%20space", true, "/with space"},
        {"/%41%62%6a%4A", true, "/AbjJ"},
        {"/a%2Fb", true, "/a/b"},
        {"/a+b", true, "/a+b"},
        {"/%00", true, std::string_view("/\0", 2)},
        {"/%ff", true, "/\xff"},
        {"/%25", true, "/%"},
        {"/%", false, ""},
        {"/%4", false, ""},
        {"/%zz", false, ""},
        {"/%4g", false, ""},
        {"/ok%20then%", false, ""},
    };
    for (const row& r : rows) {
        // The old content shows that a successful decode replaces the string instead of appending
        // to it. After a failure the content is left unchecked.
        std::string out = "left over";
        EXPECT_EQ(percentDecodePath(r.path, out), r.ok) << "path: " << r.path;
        if (r.ok) {
            EXPECT_EQ(out, r.decoded) << "path: " << r.path;
        }
    }
}

}  // namespace
