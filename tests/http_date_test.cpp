// HTTP dates: fixed English IMF-fixdate text, the per-thread cache, and the reading of the three
// date forms.
#include "service/http/answer/http_date.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

namespace {

// Checks the writing of HTTP dates, the text for the current second and the parser by comparing
// them with known pairs of text and epoch seconds. This helper fills a string with question marks
// and has the formatter overwrite it, so a byte left unwritten shows up in a comparison. The clock
// test and the round trip use it too. The parser is given a fixed moment as its present, which
// keeps the results the same on whatever day the tests run.
std::string formatted(std::time_t moment) {
    std::string text(corvane::httpDateLength, '?');
    corvane::formatHttpDate(moment, text.data());
    return text;
}

TEST(HttpDate, FormatsImfFixdate) {
    const struct {
        std::time_t moment;
        const char* expected;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    // Adding the moment to the failure message tells which row of the table failed.
    for (const auto& c : cases) EXPECT_EQ(formatted(c.moment), c.expected) << c.moment;
}

// Several rounds ask for the date again within one run, so a repeated call is checked as well as
// the first.
TEST(HttpDate, CurrentDateIsTheFormattedClock) {
    for (int round = 0; round < 3; ++round) {
        const std::time_t before = std::time(nullptr);
        const std::string current(corvane::currentHttpDate());
        const std::time_t after = std::time(nullptr);
        bool matches = false;
        // The second may change between the two clock readings, so the text of any second from the
        // first to the last is accepted: with readings of 100 and 101, either one passes.
        for (std::time_t moment = before; moment <= after; ++moment)
            matches = matches || current == formatted(moment);
        EXPECT_TRUE(matches) << current;
    }
}

// 2027-01-04, for the two-digit years of the RFC 850 form.
constexpr std::time_t readAt = 1799020800;

// Read in 2027, the year 77 becomes 2077, exactly 50 years ahead, while 78 would be 51 years ahead
// and becomes 1978. Second 60 is accepted, second 61 is not.
TEST(HttpDate, ReadsTheThreeFormsARecipientMustAccept) {
    const struct {
        const char* text;
        std::optional<std::time_t> moment;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
        {"Thu, 31 Dec 2099 23:59:59 GMT", 4102444799},
        {"Tue, 30 Jun 2015 23:59:60 GMT", 1435708799},  // a leap second: the second before
        {"Mon Dec 25 10:00:00 2023", 1703498400},
        // Two digits: the century that puts the year at most 50 years after now.
        {"Monday, 04-Jan-27 00:00:00 GMT", 1799020800},
        {"Friday, 01-Jan-77 00:00:00 GMT", 3376684800},
        {"Sunday, 01-Jan-78 00:00:00 GMT", 252460800},
        // Anything else: no date.
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 19x4 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
        {"Sund, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        {"Sunday, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Sun Nov 6  08:49:37 1994", std::nullopt},
        {"Sun Nov  6 08:49:37 94  ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvane::parseHttpDate(c.text, readAt), c.moment) << '"' << c.text << '"';
}

// The last second of 29 February 2000 is among the moments, so a leap day has to survive both
// directions.
TEST(HttpDate, ReadsWhatItFormats) {
    for (const std::time_t moment : {std::time_t{0}, std::time_t{784111777}, std::time_t{951868799},
                                     readAt, std::time_t{4102444799}}) {
        EXPECT_EQ(corvane::parseHttpDate(formatted(moment), readAt), moment) << moment;
    }
}

}  // namespace
