// The bytes of a hook's value in etcd and the changes made to it.
#include "service/states/etcd/etcd_hook_value.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(EtcdHookValue, RoundTripsAndKnowsItsFormat) {
    hook_value value{{5, -1, INT64_MIN, INT64_MAX}, {7, 0}};
    const std::string bytes = encodeHookValue(value, 0x1122334455667788u, 42);
    EXPECT_EQ(bytes.size(), encodedHookValueSize(4, 2));
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), etcdValueFormat);
    hook_value read = zeroHookValue(4, 2);
    ASSERT_TRUE(decodeHookValue(bytes, read));
    EXPECT_EQ(read.values, value.values);
    EXPECT_EQ(read.lastStore, value.lastStore);
    // Two writes of the same states are told apart by their writer's count.
    EXPECT_NE(bytes, encodeHookValue(value, 0x1122334455667788u, 43));

    std::string later = bytes;
    later[0] = 2;
    hook_value untouched = zeroHookValue(4, 2);
    EXPECT_FALSE(decodeHookValue(later, untouched));
    EXPECT_EQ(untouched.values, std::vector<std::int64_t>(4, 0));
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_FALSE(decodeHookValue(std::string_view(bytes).substr(0, cut), untouched)) << cut;
    }
}

TEST(EtcdHookValue, AValueOfOtherSizesKeepsWhatFits) {
    const std::string bytes = encodeHookValue({{1, 2, 3}, {9}}, 1, 1);
    hook_value smaller = zeroHookValue(2, 0);
    ASSERT_TRUE(decodeHookValue(bytes, smaller));
    EXPECT_EQ(smaller.values, (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(smaller.lastStore.empty());
    hook_value larger = zeroHookValue(5, 2);
    ASSERT_TRUE(decodeHookValue(bytes, larger));
    EXPECT_EQ(larger.values, (std::vector<std::int64_t>{1, 2, 3, 0, 0}));
    EXPECT_EQ(larger.lastStore, (std::vector<std::int64_t>{9, 0}));
}

TEST(EtcdHookValue, TakesStoresAndGiveBacksFollowTheBanksRules) {
    const std::vector<std::int64_t> momentary{0, 2, 0};  // switch 0 listed twice
    hook_value value = zeroHookValue(3, momentary.size());
    applyStore(value, std::vector<state_assignment>{{0, 5}, {1, 6}, {2, 7}}, momentary, 11);
    EXPECT_EQ(value.values, (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_EQ(value.lastStore, (std::vector<std::int64_t>{11, 11, 11}));

    EXPECT_EQ(applyTake(value, momentary), (std::vector<std::int64_t>{5, 7, 0}));
    EXPECT_EQ(value.values, (std::vector<std::int64_t>{0, 6, 0}));
    // The take committed at 20; a store into switch 2 since (marked 21) keeps its value.
    applyStore(value, std::vector<state_assignment>{{2, 8}}, momentary, 21);
    const std::vector<state_assignment> taken{{0, 5}, {2, 7}};
    const auto back = applyGiveBack(value, taken, momentary, 20);
    EXPECT_EQ(back, (std::vector<state_assignment>{{0, 5}}));
    EXPECT_EQ(value.values, (std::vector<std::int64_t>{5, 6, 8}));
    // A store before the take (marked at most its revision) does not stop a give-back.
    hook_value before = zeroHookValue(3, momentary.size());
    applyStore(before, std::vector<state_assignment>{{2, 1}}, momentary, 20);
    EXPECT_EQ(applyGiveBack(before, taken, momentary, 20).size(), 2u);
}

}  // namespace
}  // namespace corvane
