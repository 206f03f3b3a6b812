// The Date header's value: fixed English IMF-fixdate text, and the per-thread cache.
#include "service/http/answer/http_date.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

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
    for (const auto& c : cases) EXPECT_EQ(formatted(c.moment), c.expected) << c.moment;
}

TEST(HttpDate, CurrentDateIsTheFormattedClock) {
    for (int round = 0; round < 3; ++round) {
        const std::time_t before = std::time(nullptr);
        const std::string current(corvane::currentHttpDate());
        const std::time_t after = std::time(nullptr);
        bool matches = false;
        for (std::time_t moment = before; moment <= after; ++moment)
            matches = matches || current == formatted(moment);
        EXPECT_TRUE(matches) << current;
    }
}

}  // namespace
