// The switch bank: reads, stores, takes settled after a delivery or a failure, in any order, and
// the momentary indexes checked when the bank is made.
#include "service/states/switch_bank.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/states/switch_state_body.hpp"
#include "tests/support/bank_decided.hpp"

namespace {

using corvane::bank_read;
using corvane::delivery;
using corvane::pending_take;
using corvane::switch_bank;
using states_t = std::vector<std::int64_t>;
using elements_t = std::vector<std::optional<std::int64_t>>;

std::string bodyOf(const states_t& states) {
    std::string out;
    corvane::appendSwitchStateBody(out, states);
    return out;
}

// A bank with these states; the takes of the reads made on it, by number.
struct bank_under_test {
    std::shared_ptr<switch_bank> bank;
    // One entry per read() in call order, so settle(1, ...) means the second read. An entry is
    // empty when that read took nothing or its take is already settled.
    std::vector<std::optional<pending_take>> takes;

    // make() gets only the number of switches; the starting values go in through an ordinary
    // store, which must succeed.
    bank_under_test(const states_t& states, std::vector<std::int64_t> momentary)
        : bank(switch_bank::make("h", states.size(), std::move(momentary))) {
        store(elements_t(states.begin(), states.end()));
    }
    void store(const elements_t& elements) {
        EXPECT_FALSE(corvane::testing::storeDecided(*bank, elements));
    }
    // One read; returns its body, whichever form it has, and keeps its take.
    std::string read() {
        std::string own;
        bank_read got = corvane::testing::readDecided(*bank, own);
        EXPECT_FALSE(got.error);
        // The two forms exclude each other: a read that takes values writes them into the caller's
        // own string, and one that takes nothing hands out the shared body.
        EXPECT_EQ(got.shared == nullptr, got.take.has_value()) << "own body exactly with a take";
        takes.push_back(std::move(got.take));
        return got.shared ? got.shared->text : own;
    }
    void settle(std::size_t take, delivery outcome) {
        // ASSERT leaves the function at once, so an empty optional is never dereferenced below.
        ASSERT_TRUE(takes.at(take)) << "read " << take << " took nothing";
        EXPECT_FALSE(switch_bank::settle(std::move(*takes[take]), outcome));
        // The moved-from take is cleared so that the clean-up loop in the test doesn't settle it a
        // second time.
        takes[take].reset();
    }
    states_t states() const {
        states_t values;
        bank->copyValues(values);
        return values;
    }
};

// Each row runs its steps on a bank, then checks the states and the next read's body.
struct bank_row {
    const char* what;
    states_t start;
    std::vector<std::int64_t> momentary;
    std::function<void(bank_under_test&)> steps;
    states_t after;
};

TEST(SwitchBank, ReadStoreAndSettle) {
    const auto acknowledged = delivery::acknowledged;
    const auto failed = delivery::failed;
    const std::vector<bank_row> rows = {
        {"a read of a bank without momentary switches changes nothing",
         {5, -6, 7},
         {},
         [](bank_under_test& b) { EXPECT_EQ(b.read(), "[5,-6,7]\n"); },
         {5, -6, 7}},
        {"a read takes the momentary values",
         {5, 6, 7},
         {0, 2},
         [](bank_under_test& b) { EXPECT_EQ(b.read(), "[5,6,7]\n"); },
         {0, 6, 0}},
        {"an index listed twice takes 0 the second time",
         {5, 6},
         {1, 1},
         [](bank_under_test& b) { EXPECT_EQ(b.read(), "[5,6]\n"); },
         {5, 0}},
        {"a store by position; a missing element leaves its switch",
         {1, 2, 3},
         {},
         [](bank_under_test& b) {
             // Both ways of being missing at once: switch 1 has an explicit gap and switch 2 lies
             // past the end of the list. Neither changes.
             b.store({9, std::nullopt});
         },
         {9, 2, 3}},
        {"elements past the last switch are ignored",
         {1, 2},
         {},
         [](bank_under_test& b) {
             b.store({7, 8, 9, 10});
         },
         {7, 8}},
        {"settled after success, the values are gone",
         {5, 6, 7},
         {0, 2},
         [&](bank_under_test& b) {
             b.read();
             b.settle(0, acknowledged);
         },
         {0, 6, 0}},
        {"settled after failure, the values come back",
         {5, 6, 7},
         {0, 2},
         [&](bank_under_test& b) {
             b.read();
             b.settle(0, failed);
         },
         {5, 6, 7}},
        {"a store between take and settle stands over the give-back",
         {5, 6, 7},
         {0, 2},
         [&](bank_under_test& b) {
             // The take holds 5 and 7. Switch 0 then gets 9, so the failure brings back only the
             // 7: {9, 6, 7}.
             b.read();
             b.store({9});
             b.settle(0, failed);
         },
         {9, 6, 7}},
        {"a store of 0 between take and settle stands too",
         {5, 6, 7},
         {0, 2},
         [&](bank_under_test& b) {
             b.read();
             // Switch 2 already reads 0 after the take, so this store changes no value, yet it
             // still counts as newer and keeps the 7 out. Switch 0 has a gap here, so its 5
             // returns.
             b.store({std::nullopt, 1, 0});
             b.settle(0, failed);
         },
         {5, 1, 0}},
        {"two takes of one value, the first fails first",
         {5, 6},
         {0},
         [&](bank_under_test& b) {
             b.read();
             b.store({8});
             b.read();
             b.settle(0, failed);  // a newer store stands: 5 stays out
             // The 8 was taken after the last store, so nothing newer stands in its way and it
             // returns.
             b.settle(1, failed);
         },
         {8, 6}},
        {"two takes of one value, the second fails first",
         {5, 6},
         {0},
         [&](bank_under_test& b) {
             b.read();
             b.store({8});
             b.read();
             // The reverse order must end the same: the 8 returns first, and the older 5 must then
             // not replace it.
             b.settle(1, failed);
             b.settle(0, failed);
         },
         {8, 6}},
        {"two takes, one delivered, one failed, in either order",
         {5, 6},
         {0},
         [&](bank_under_test& b) {
             b.read();
             b.store({8});
             b.read();
             // The 8 is delivered and gone. The 5 stays out as well, since the store of 8 came
             // after it was taken, so switch 0 ends at 0.
             b.settle(1, acknowledged);
             b.settle(0, failed);
         },
         {0, 6}},
        {"two takes of different switches come back each",
         {5, 6},
         {0, 1},
         [&](bank_under_test& b) {
             // The first read takes 5 and 6, the second finds 0 and 4. On failure the 4 returns to
             // switch 1 and the 5 to switch 0, while the 6 is lost to the stores made since. The
             // second read passing over switch 0 at 0 must not block the 5.
             b.read();
             b.store({std::nullopt, 0});  // switch 1's take is overwritten by this store
             b.store({std::nullopt, 4});
             b.read();
             b.settle(1, failed);
             b.settle(0, failed);
         },
         {5, 4}},
        {"a take dropped unsettled gives its values back",
         {5, 6},
         {0},
         [&](bank_under_test& b) {
             b.read();
             // Destroying a take that was never settled acts like a failed delivery.
             b.takes.clear();
         },
         {5, 6}},
    };
    for (const bank_row& row : rows) {
        SCOPED_TRACE(row.what);
        bank_under_test subject(row.start, row.momentary);
        row.steps(subject);
        // Takes that a row left open end as delivered, so the states compared next are final.
        for (std::optional<pending_take>& take : subject.takes) {
            if (take) switch_bank::settle(std::move(*take), delivery::acknowledged);
        }
        // The states are compared before the body, because the read below would itself set the
        // momentary switches to 0.
        EXPECT_EQ(subject.states(), row.after);
        EXPECT_EQ(subject.read(), bodyOf(row.after));
    }
}

// Switch 1 is momentary but holds 0, so the first two reads take nothing and can share a body.
TEST(SwitchBank, ReadsShareOneBodyUntilTheStatesChange) {
    bank_under_test subject({1, 0}, {1});
    std::string own;
    const bank_read first = corvane::testing::readDecided(*subject.bank, own);
    const bank_read second = corvane::testing::readDecided(*subject.bank, own);
    ASSERT_NE(first.shared, nullptr);
    EXPECT_EQ(first.shared, second.shared);
    // A read answered with the shared body leaves the caller's string untouched.
    EXPECT_TRUE(own.empty());
    subject.store({std::nullopt, 3});
    bank_read taking = corvane::testing::readDecided(*subject.bank, own);
    EXPECT_EQ(taking.shared, nullptr);
    EXPECT_EQ(own, "[1,3]\n");
    ASSERT_TRUE(taking.take);
    const bank_read after = corvane::testing::readDecided(*subject.bank, own);
    ASSERT_NE(after.shared, nullptr);
    // The text is again "[1,0]", the same as in `first`, but it must be a new body: the store of 3
    // and its take came between, and a body isn't reused just because its values recur.
    EXPECT_NE(after.shared, first.shared);
    EXPECT_EQ(after.shared->text, "[1,0]\n");
    // A failed delivery changes the states back, and the shared body with them.
    EXPECT_FALSE(switch_bank::settle(std::move(*taking.take), delivery::failed));
    // A fresh string is needed, since `own` still holds "[1,3]" and would hide a read that wrote
    // nothing.
    std::string again;
    const bank_read back = corvane::testing::readDecided(*subject.bank, again);
    EXPECT_EQ(back.shared, nullptr);
    EXPECT_EQ(again, "[1,3]\n");
}

TEST(SwitchBank, TheMomentaryIndexesAreCheckedWhenTheBankIsMade) {
    constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
    // With three switches the valid indexes are 0 to 2. {0, 3, 1} hides the bad index between good
    // ones. The 64-bit extremes catch a check made after narrowing: cut to 32 bits, int64Min would
    // become 0 and pass.
    const std::vector<std::vector<std::int64_t>> outside = {
        {3}, {0, 3, 1}, {-1}, {int64Max}, {int64Min, 0}};
    for (const auto& momentary : outside)
        EXPECT_THROW(switch_bank::make("h", 3, momentary), std::out_of_range);
    // A bank without switches has no valid index, not even 0.
    EXPECT_THROW(switch_bank::make("h", 0, {0}), std::out_of_range);
    // Repeated and unordered indexes are accepted, and the repeats don't add to the size.
    const auto bank = switch_bank::make("h", 3, {2, 0, 2});
    EXPECT_EQ(bank->size(), 3u);
    EXPECT_EQ(bank->path(), "h");
}

}  // namespace
