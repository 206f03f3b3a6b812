// The wait preference out of Prefer field values.
#include "service/http/request/prefer_wait.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "service/http/waiting/wait_request.hpp"

namespace {

// A comma inside a quoted value must not start a new preference: in foo="a,wait=9", wait=12 the
// answer is 12. Names must match whole, so waiting and nowait don't count, and the first wait wins
// over later ones.
TEST(PreferWait, FindsTheFirstWaitAmongPreferencesWhateverItsCase) {
    struct row {
        std::string field;
        // No value means that the field holds no usable wait, which differs from a wait of 0.
        std::optional<std::uint64_t> seconds;
    };
    // A number too big for 64 bits gives the largest value instead of being refused.
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const std::vector<row> rows = {
        {"wait=30", 30},
        {"WAIT=30", 30},
        {"Wait = 30", 30},
        {"wait=\"45\"", 45},
        {"respond-async, wait=10", 10},
        {"return=minimal; foo=\"a,wait=9\", wait=12", 12},
        {"handling=lenient,wait=5;param=1", 5},
        {"wait=5, wait=600", 5},
        {"waiting=5", std::nullopt},
        {"nowait=5", std::nullopt},
        {"wait", std::nullopt},
        {"wait=", std::nullopt},
        {"wait=-1", std::nullopt},
        {"wait=1.5", std::nullopt},
        {"wait=5x", std::nullopt},
        {"", std::nullopt},
        {"respond-async", std::nullopt},
        {"wait=99999999999999999999999", most},
        {"wait=0", 0},
    };
    for (const row& r : rows) EXPECT_EQ(corvane::preferredWait(r.field), r.seconds) << r.field;
}

// A wait of 20 passes unchanged, while the largest 64-bit number is cut to longestWait. The
// applied text must name the value after the cut, not the one asked for.
TEST(WaitRequest, IsCappedAndSaysWhatWasApplied) {
    const auto bank = corvane::switch_bank::make("lamps", 1, {});
    const corvane::wait_request short_ = corvane::makeWaitRequest(bank, 3, 20);
    EXPECT_EQ(short_.bank, bank);
    EXPECT_EQ(short_.version, 3u);
    EXPECT_EQ(short_.seconds, 20u);
    EXPECT_EQ(short_.appliedText(), "wait=20");
    const corvane::wait_request long_ =
        corvane::makeWaitRequest(bank, 3, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(long_.seconds, corvane::longestWait);
    EXPECT_EQ(long_.appliedText(), "wait=" + std::to_string(corvane::longestWait));
    EXPECT_GE(corvane::longestWait, 300u);
}

}  // namespace
