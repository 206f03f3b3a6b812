// A bank's waiters: each woken once by the next change (a store, a take, a give-back), outside
// the bank's lock, with the states that change left; a waiter for a version the bank has left is
// refused.
#include "service/states/state_waiters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "service/states/switch_bank.hpp"
#include "tests/support/bank_decided.hpp"

namespace {

using corvane::switch_bank;
using corvane::woken_states;

std::uint64_t versionOf(switch_bank& bank) {
    std::string unused;
    return corvane::testing::readDecided(bank, unused, corvane::read_mode::head).version;
}

void storeOne(switch_bank& bank, std::int64_t value) {
    const std::vector<std::optional<std::int64_t>> elements{value};
    EXPECT_FALSE(corvane::testing::storeDecided(bank, elements));
}

TEST(StateWaiters, AStoreWakesEveryWaiterOnceAndForgetsThem) {
    const auto bank = switch_bank::make("lamps", 1, {});
    std::vector<int> woken(3, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(
            bank->addWaiter(versionOf(*bank), [&woken, i](const woken_states&) { ++woken[i]; }));
    storeOne(*bank, 1);
    EXPECT_EQ(woken, (std::vector<int>{1, 1, 1}));
    storeOne(*bank, 2);
    EXPECT_EQ(woken, (std::vector<int>{1, 1, 1}));
}

TEST(StateWaiters, AWaiterForAVersionLeftBehindIsRefused) {
    const auto bank = switch_bank::make("lamps", 1, {});
    const std::uint64_t before = versionOf(*bank);
    storeOne(*bank, 1);
    int woken = 0;
    EXPECT_FALSE(bank->addWaiter(before, [&woken](const woken_states&) { ++woken; }));
    storeOne(*bank, 2);
    EXPECT_EQ(woken, 0);
}

// A wake that reads the bank and waits again: it runs outside the lock (a read under it would
// deadlock), and the waiter it adds waits for the next change.
TEST(StateWaiters, AWakeRunsOutsideTheLockAndAWaiterItAddsWaitsForTheNextChange) {
    const auto bank = switch_bank::make("lamps", 1, {});
    int later = 0;
    EXPECT_TRUE(bank->addWaiter(versionOf(*bank), [&](const woken_states&) {
        EXPECT_TRUE(bank->addWaiter(versionOf(*bank), [&later](const woken_states&) { ++later; }));
    }));
    storeOne(*bank, 1);
    EXPECT_EQ(later, 0);
    storeOne(*bank, 2);
    EXPECT_EQ(later, 1);
}

// Each wake carries the states its change left, its version and time: a later change does not
// alter what an earlier one handed out.
TEST(StateWaiters, ATakeAndAGiveBackEachWakeTheWaitersWithTheStatesTheyLeft) {
    const auto bank = switch_bank::make("lamps", 2, {0});
    std::vector<woken_states> woken;
    const auto note = [&woken](const woken_states& states) { woken.push_back(states); };
    EXPECT_TRUE(bank->addWaiter(versionOf(*bank), note));
    const std::int64_t before = std::time(nullptr);
    storeOne(*bank, 7);
    EXPECT_TRUE(bank->addWaiter(versionOf(*bank), note));
    std::string body;
    corvane::bank_read taken = corvane::testing::readDecided(*bank, body);
    ASSERT_TRUE(taken.take);
    // A peek takes nothing and changes nothing: no wake.
    EXPECT_TRUE(bank->addWaiter(versionOf(*bank), note));
    std::string peeked;
    EXPECT_FALSE(corvane::testing::readDecided(*bank, peeked, corvane::read_mode::peek).take);
    EXPECT_EQ(woken.size(), 2u);
    EXPECT_FALSE(switch_bank::settle(std::move(*taken.take), corvane::delivery::failed));
    ASSERT_EQ(woken.size(), 3u);
    const char* bodies[] = {"[7,0]\n", "[0,0]\n", "[7,0]\n"};
    for (std::size_t i = 0; i < woken.size(); ++i) {
        ASSERT_TRUE(woken[i].body) << i;
        EXPECT_EQ(woken[i].body->text, bodies[i]) << i;
        EXPECT_GE(woken[i].changedAt, before) << i;
        EXPECT_LE(woken[i].changedAt, std::time(nullptr)) << i;
        if (i > 0) {
            EXPECT_GT(woken[i].version, woken[i - 1].version) << i;
        }
    }
    EXPECT_EQ(woken.back().version, versionOf(*bank));
}

}  // namespace
