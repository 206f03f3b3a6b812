// The etcd store's core with two or three instances in one process on one cluster: changes
// committed before they are decided, barriers that see every change decided before them, takes
// that never report a value twice, give-backs, and refusals without a quorum.
#include "service/states/etcd/etcd_states.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service/states/store_errors.hpp"
#include "tests/support/etcd_calls.hpp"
#include "tests/support/etcd_cluster.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// One instance's store with what it reported, waited for.
struct instance {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::size_t, std::pair<hook_value, std::int64_t>> states;
    std::map<std::uint64_t, etcd_decision> decisions;
    std::map<std::uint64_t, std::error_code> barriers;
    std::uint64_t next = 1;
    std::unique_ptr<etcd_states> store;

    instance(const etcd_cluster& cluster, std::vector<etcd_hook_spec> hooks,
             const std::string& prefix = "t/") {
        etcd_settings settings;
        settings.client = cluster.clientOptions();
        settings.prefix = prefix;
        store = std::make_unique<etcd_states>(settings, hooks);
        store->load();
        for (std::size_t i = 0; i < hooks.size(); ++i) {
            states[i] = {store->loadedValue(i), store->loadedRevision(i)};
        }
        store->run({[this](std::size_t hook, const hook_value& value, std::int64_t revision) {
                        std::lock_guard guard(lock);
                        states[hook] = {value, revision};
                        changed.notify_all();
                    },
                    [this, hooks](std::size_t hook, const etcd_decision& decision) {
                        std::lock_guard guard(lock);
                        decisions[decision.ticket] = decision;
                        if (!decision.error) {
                            // As the bank makes a decided change.
                            auto& [value, revision] = states[hook];
                            for (const state_assignment& each : decision.assignments) {
                                value.values[each.position] = each.value;
                            }
                            if (decision.kind == etcd_change_kind::take) {
                                for (const std::int64_t index : hooks[hook].momentary) {
                                    value.values[static_cast<std::size_t>(index)] = 0;
                                }
                            }
                            revision = decision.revision;
                        }
                        changed.notify_all();
                    },
                    [this](std::uint64_t id, std::error_code error) {
                        std::lock_guard guard(lock);
                        barriers[id] = error;
                        changed.notify_all();
                    }});
    }

    etcd_decision change(std::size_t hook, etcd_change change) {
        std::uint64_t ticket;
        {
            std::lock_guard guard(lock);
            ticket = next++;
        }
        change.ticket = ticket;
        store->submit(hook, std::move(change));
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return decisions.count(ticket) > 0; });
        return decisions.extract(ticket).mapped();
    }
    etcd_decision storeInto(std::size_t hook, std::vector<state_assignment> elements) {
        return change(hook, {etcd_change_kind::store, std::move(elements), 0, 0});
    }
    // As the service takes: after a barrier, so that it decides on states as new as the read.
    etcd_decision take(std::size_t hook) {
        if (!read(hook)) return {0, etcd_change_kind::take, store_errc::unavailable, {}, 0, {}};
        return change(hook, {etcd_change_kind::take, {}, 0, 0});
    }

    // A barrier, then the hook's values as the local copy has them.
    std::optional<std::vector<std::int64_t>> read(std::size_t hook) {
        std::uint64_t id;
        {
            std::lock_guard guard(lock);
            id = next++;
        }
        store->barrier(id);
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return barriers.count(id) > 0; });
        if (barriers.extract(id).mapped()) return std::nullopt;
        return states[hook].first.values;
    }
};

std::vector<etcd_hook_spec> twoHooks() {
    return {{"a", 3, {0}}, {"b", 2, {}}};
}

TEST(EtcdStates, AChangeDecidedOnOneInstanceIsReadOnEveryOther) {
    etcd_cluster cluster;
    instance one(cluster, twoHooks());
    instance two(cluster, twoHooks());
    instance three(cluster, twoHooks());
    EXPECT_EQ(one.store->clusterMark(), two.store->clusterMark());
    for (int round = 1; round <= 30; ++round) {
        instance& writer = round % 3 == 0 ? one : round % 3 == 1 ? two : three;
        instance& reader = round % 3 == 0 ? two : round % 3 == 1 ? three : one;
        const etcd_decision made = writer.storeInto(1, {{0, round}, {1, -round}});
        ASSERT_FALSE(made.error) << made.error.message();
        const auto read = reader.read(1);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, (std::vector<std::int64_t>{round, -round})) << round;
    }
    // Committed in etcd under the prefix, in the documented format.
    etcd_client client(cluster.clientOptions());
    const auto stored = getNow(client, "t/hooks/b");
    ASSERT_EQ(stored.response.kvs_size(), 1);
    hook_value value = zeroHookValue(2, 0);
    ASSERT_TRUE(decodeHookValue(stored.response.kvs(0).value(), value));
    EXPECT_EQ(value.values, (std::vector<std::int64_t>{30, -30}));
    // A new instance starts from what etcd holds.
    instance later(cluster, twoHooks());
    EXPECT_EQ(later.store->loadedValue(1).values, (std::vector<std::int64_t>{30, -30}));
    EXPECT_EQ(later.store->loadedRevision(1), stored.response.kvs(0).mod_revision());
}

TEST(EtcdStates, TakesFromSeveralInstancesReportEachValueOnce) {
    etcd_cluster cluster;
    std::vector<std::unique_ptr<instance>> instances;
    for (int i = 0; i < 3; ++i)
        instances.push_back(std::make_unique<instance>(cluster, twoHooks()));
    constexpr std::int64_t values = 100;
    std::atomic<bool> storing{true};
    std::thread storer([&] {
        for (std::int64_t value = 1; value <= values; ++value) {
            // A new value only once the last one was taken, so none is overwritten untaken.
            while (instances[0]->read(0).value_or(std::vector<std::int64_t>{1})[0] != 0) {
            }
            EXPECT_FALSE(instances[value % 3]->storeInto(0, {{0, value}, {1, value}}).error);
        }
        storing = false;
    });
    std::mutex takenLock;
    std::multiset<std::int64_t> taken;
    std::atomic<int> conflicts{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 6; ++t) {
        takers.emplace_back([&, t] {
            instance& mine = *instances[t % 3];
            while (storing || mine.read(0).value_or(std::vector<std::int64_t>{1})[0] != 0) {
                const etcd_decision took = mine.take(0);
                if (took.error) {
                    ++conflicts;
                    continue;
                }
                ASSERT_EQ(took.taken.size(), 1u);
                if (took.taken[0] == 0) continue;
                std::lock_guard guard(takenLock);
                taken.insert(took.taken[0]);
            }
        });
    }
    storer.join();
    for (auto& taker : takers) taker.join();
    std::multiset<std::int64_t> expected;
    for (std::int64_t value = 1; value <= values; ++value) expected.insert(value);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(conflicts, 0);  // refusals: none while etcd answers
    // Only the momentary switch was taken.
    EXPECT_EQ(*instances[1]->read(0), (std::vector<std::int64_t>{0, values, 0}));
}

// A give-back puts a taken value back unless a store into its switch was committed since the
// take, on whichever instance the store was made.
TEST(EtcdStates, GiveBacksYieldToStoresMadeSinceTheTakeAnywhere) {
    etcd_cluster cluster;
    instance one(cluster, twoHooks());
    instance two(cluster, twoHooks());
    for (const bool storedSince : {false, true}) {
        SCOPED_TRACE(storedSince ? "stored since" : "nothing since");
        ASSERT_FALSE(one.storeInto(0, {{0, 7}, {2, 1}}).error);
        const etcd_decision took = two.take(0);
        ASSERT_FALSE(took.error);
        ASSERT_EQ(took.taken, (std::vector<std::int64_t>{7}));
        if (storedSince) {
            ASSERT_FALSE(one.storeInto(0, {{0, 9}}).error);
        }
        const etcd_decision back =
            two.change(0, {etcd_change_kind::giveBack, {{0, 7}}, took.revision, 0});
        ASSERT_FALSE(back.error);
        EXPECT_EQ(back.assignments.size(), storedSince ? 0u : 1u);
        EXPECT_EQ(*one.read(0), (std::vector<std::int64_t>{storedSince ? 9 : 7, 0, 1}));
    }
}

// Without a quorum a change and a read are refused within the store's patience, and served
// again once the members are back, without a new start.
TEST(EtcdStates, RefusesWithoutAQuorumAndServesOnceItIsBack) {
    etcd_cluster cluster;
    instance one(cluster, twoHooks());
    ASSERT_FALSE(one.storeInto(1, {{0, 1}}).error);
    cluster.stop(1);
    cluster.stop(2);
    const auto started = std::chrono::steady_clock::now();
    const etcd_decision refused = one.storeInto(1, {{0, 2}});
    EXPECT_EQ(refused.error, store_errc::unavailable);
    EXPECT_FALSE(one.read(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
    EXPECT_FALSE(one.store->healthy());
    cluster.restart(1);
    cluster.restart(2);
    ASSERT_TRUE(cluster.awaitCommits(0));
    etcd_decision made;
    for (int attempt = 0; attempt < 10; ++attempt) {
        made = one.storeInto(1, {{0, 3}});
        if (!made.error) break;
    }
    EXPECT_FALSE(made.error);
    // The refused store may or may not have committed; the later one stands.
    EXPECT_EQ(one.read(1).value()[0], 3);
    EXPECT_TRUE(one.store->healthy());
}

}  // namespace
}  // namespace corvane::testing
