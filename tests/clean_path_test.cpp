// Path cleaning, percent-decoding of request paths, and escaping for Location headers.
#include "service/http/clean_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using corvane::appendEscapedPath;
using corvane::cleanPath;
using corvane::isCleanPath;
using corvane::percentDecodePath;

TEST(CleanPath, Table) {
    struct row {
        std::string_view path;
        std::string_view cleaned;
    };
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
    std::vector<std::string> paths = {""};
    for (std::size_t length = 0; length < 8; ++length) {
        std::vector<std::string> longer;
        for (const std::string& p : paths)
            if (p.size() == length)
                for (char c : std::string_view("/.a")) longer.push_back(p + c);
        paths.insert(paths.end(), longer.begin(), longer.end());
    }
    ASSERT_GT(paths.size(), 3000u);
    for (const std::string& p : paths) {
        std::string cleaned = cleanPath(p);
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
        std::string out = "left over";
        EXPECT_EQ(percentDecodePath(r.path, out), r.ok) << "path: " << r.path;
        if (r.ok) {
            EXPECT_EQ(out, r.decoded) << "path: " << r.path;
        }
    }
}

TEST(EscapedPath, EncodesWhatCannotStandInAPath) {
    struct row {
        std::string_view path;
        std::string_view escaped;
    };
    const std::vector<row> rows = {
        {"/a/b-c_d.e~f", "/a/b-c_d.e~f"},
        {"/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
        {"/with space", "/with%20space"},
        {"/q?#%", "/q%3F%23%25"},
        {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {std::string_view("/\0\x1f\x7f\x80\xff", 6), "/%00%1F%7F%80%FF"},
    };
    for (const row& r : rows) {
        std::string out = "prefix";
        appendEscapedPath(out, r.path);
        EXPECT_EQ(out, "prefix" + std::string(r.escaped)) << "path: " << r.path;
        // Decoding gives the path back.
        std::string decoded;
        ASSERT_TRUE(percentDecodePath(out.substr(6), decoded));
        EXPECT_EQ(decoded, r.path);
    }
}

}  // namespace
