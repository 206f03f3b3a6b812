// A hook's waiters: each woken once by the next change, a dropped one never.
#include "webhooks/state_waiters.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "webhooks/webhook.hpp"

namespace {

TEST(StateWaiters, AChangeWakesEveryWaiterOnceAndForgetsThem) {
    corvane::switch_states states;
    std::vector<int> woken(3, 0);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(corvane::addWaiter(states.waiters, [&woken, i] { ++woken[i]; }));
    corvane::dropWaiter(states.waiters, ids[1]);
    corvane::noteStatesChanged(states);
    EXPECT_EQ(woken, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(states.version, 1u);
    corvane::noteStatesChanged(states);
    EXPECT_EQ(woken, (std::vector<int>{1, 0, 1}));
    // Dropping one already woken is harmless.
    corvane::dropWaiter(states.waiters, ids[0]);
    EXPECT_TRUE(states.waiters.waiting.empty());
}

TEST(StateWaiters, AWaiterAddedWhileWakingWaitsForTheNextChange) {
    corvane::switch_states states;
    int later = 0;
    corvane::addWaiter(states.waiters,
                       [&] { corvane::addWaiter(states.waiters, [&later] { ++later; }); });
    corvane::noteStatesChanged(states);
    EXPECT_EQ(later, 0);
    corvane::noteStatesChanged(states);
    EXPECT_EQ(later, 1);
}

}  // namespace
