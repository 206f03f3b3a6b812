// Entity tags of hook answers and the If-None-Match lists that name them.
#include "service/states/entity_tag.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(EntityTag, IsQuotedStartMarkAndVersionAndDiffersPerVersion) {
    const std::string mark(corvane::processStartMark());
    EXPECT_TRUE(std::regex_match(mark, std::regex("[0-9a-f]{16}"))) << mark;
    EXPECT_EQ(corvane::makeEntityTag(0).text(), "\"" + mark + "-0\"");
    // The version is written in lower-case hexadecimal without padding: 0x2a, or 42, ends the tag
    // as 2a.
    EXPECT_EQ(corvane::makeEntityTag(0x2a).text(), "\"" + mark + "-2a\"");
    // The largest version needs all 16 digits, which shows that none are cut off.
    EXPECT_EQ(corvane::makeEntityTag(~std::uint64_t{0}).text(),
              "\"" + mark + "-ffffffffffffffff\"");
    std::set<std::string> seen;
    for (std::uint64_t version = 0; version < 1000; ++version)
        seen.insert(std::string(corvane::makeEntityTag(version).text()));
    EXPECT_EQ(seen.size(), 1000u);
}

struct row {
    std::string field;  // with T standing for our tag's opaque part
    bool names;
};

TEST(NoneMatch, ListsWeakTagsAndStarByTheWeakComparison) {
    const std::string tag(corvane::makeEntityTag(7).text());
    // Drops the quotes at both ends, so that rows can add their own quotes, weak prefix or extra
    // characters around the rest.
    const std::string opaque = tag.substr(1, tag.size() - 2);
    const std::vector<row> rows = {
        {"\"T\"", true},
        {"W/\"T\"", true},
        {"*", true},
        {" * ", true},
        {"\"other\", \"T\"", true},
        {"\"other\",W/\"T\" , \"more\"", true},
        {",, \"T\"", true},
        {"\"other\"", false},
        {"", false},
        {"T", false},                // not quoted
        {"\"T", false},              // unterminated
        {"w/\"T\"", false},          // the weak prefix is case-sensitive
        {"\"x\"y, \"T\"", false},    // junk after a tag ends the list unread
        {"\"T-\"", false},           // a longer tag
        {"\"other\" \"T\"", false},  // no comma between them
        {"**", false},
    };
    for (const row& r : rows) {
        std::string field = r.field;
        // Puts the real opaque part in place of each T. Moving on by its length keeps the search
        // out of the text just inserted. The row with T- thus becomes a tag that begins like ours
        // but has one more character.
        for (std::size_t at = field.find('T'); at != std::string::npos; at = field.find('T', at)) {
            field.replace(at, 1, opaque);
            at += opaque.size();
        }
        EXPECT_EQ(corvane::noneMatchNames(field, tag), r.names) << field;
    }
}

TEST(NoneMatch, ATagOfAnotherVersionIsNotNamed) {
    // Both tags share the start mark and differ only in the version, so comparing the mark alone
    // would wrongly match.
    EXPECT_FALSE(corvane::noneMatchNames(corvane::makeEntityTag(1).text(),
                                         corvane::makeEntityTag(2).text()));
    EXPECT_TRUE(corvane::noneMatchNames(corvane::makeEntityTag(2).text(),
                                        corvane::makeEntityTag(2).text()));
}

}  // namespace
