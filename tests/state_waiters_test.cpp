// A bank's waiters: each woken once by the next change (a store, a take, a give-back), outside
// the bank's lock; a waiter for a version the bank has left is refused.
#include "service/states/state_waiters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/states/switch_bank.hpp"
#include "tests/support/bank_decided.hpp"

namespace {

using corvane::switch_bank;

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
        EXPECT_TRUE(bank->addWaiter(versionOf(*bank), [&woken, i] { ++woken[i]; }));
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
    EXPECT_FALSE(bank->addWaiter(before, [&woken] { ++woken; }));
    storeOne(*bank, 2);
    EXPECT_EQ(woken, 0);
}

// A wake that reads the bank and waits again: it runs outside the lock (a read under it would
// deadlock), and the waiter it adds waits for the next change.
TEST(StateWaiters, AWakeRunsOutsideTheLockAndAWaiterItAddsWaitsForTheNextChange) {
    const auto bank = switch_bank::make("lamps", 1, {});
    int later = 0;
    EXPECT_TRUE(bank->addWaiter(versionOf(*bank), [&] {
        EXPECT_TRUE(bank->addWaiter(versionOf(*bank), [&later] { ++later; }));
    }));
    storeOne(*bank, 1);
    EXPECT_EQ(later, 0);
    storeOne(*bank, 2);
    EXPECT_EQ(later, 1);
}

TEST(StateWaiters, ATakeAndAGiveBackEachWakeTheWaiters) {
    const auto bank = switch_bank::make("lamps", 2, {0});
    storeOne(*bank, 7);
    int woken = 0;
    EXPECT_TRUE(bank->addWaiter(versionOf(*bank), [&woken] { ++woken; }));
    std::string body;
    corvane::bank_read taken = corvane::testing::readDecided(*bank, body);
    ASSERT_TRUE(taken.take);
    EXPECT_EQ(woken, 1);
    // A peek takes nothing and changes nothing: no wake.
    EXPECT_TRUE(bank->addWaiter(versionOf(*bank), [&woken] { ++woken; }));
    std::string peeked;
    EXPECT_FALSE(corvane::testing::readDecided(*bank, peeked, corvane::read_mode::peek).take);
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(switch_bank::settle(std::move(*taken.take), corvane::delivery::failed));
    EXPECT_EQ(woken, 2);
}

}  // namespace
