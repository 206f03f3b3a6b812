// Every hook's states as an etcd cluster holds them, seen from one instance: a local copy fed by
// one watch over all hooks, a linearizable barrier per batch of reads, and changes committed in
// batches of one transaction (each hook's put in a nested transaction of its own that compares
// the hook's revision, so hooks never conflict with each other).
//
// Everything here runs on the store's own thread, which also reports to its owner: a hook's
// states as etcd has them (a change of another instance, or a reload), each change's decision,
// each barrier's end. Calls from other threads (submit, barrier) are handed to that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/states/etcd/etcd_hook_value.hpp"
#include "service/states/etcd/etcd_settings.hpp"

namespace corvane {

struct etcd_hook_spec {
    std::string path;
    std::size_t switches = 0;
    std::vector<std::int64_t> momentary;  // the momentary entries, in the definitions' order
};

enum class etcd_change_kind : std::uint8_t { store, take, giveBack };

struct etcd_change {
    etcd_change_kind kind = etcd_change_kind::store;
    // store: the POST's elements; giveBack: the values taken, by position.
    std::vector<state_assignment> assignments;
    std::int64_t takenRevision = 0;  // giveBack: the revision its take was committed at
    // Reported with the decision. 0: the store's own change (it decides it alone).
    std::uint64_t ticket = 0;
};

struct etcd_decision {
    std::uint64_t ticket = 0;
    etcd_change_kind kind = etcd_change_kind::store;
    std::error_code error;  // none: committed (or, a take or give-back that changes nothing, made)
    // store: its elements; giveBack: the values it put back; take: nothing (the states before
    // it are the hook's, as last reported).
    std::vector<state_assignment> assignments;
    std::int64_t revision = 0;        // the hook's revision once the change is made
    std::vector<std::int64_t> taken;  // take: the values taken, per momentary entry
};

struct etcd_states_events {
    // The hook's states at this revision, as etcd has them.
    std::function<void(std::size_t hook, const hook_value& value, std::int64_t revision)> assumed;
    std::function<void(std::size_t hook, const etcd_decision& decision)> decided;
    // The barrier's end: every change committed before it started is in the local copy, or the
    // error says why it could not be known.
    std::function<void(std::uint64_t barrier, std::error_code error)> barrierDone;
};

// How long a change or a barrier waits for etcd before it is refused: with a call's deadline of
// 1 s still to end, a refusal goes out within about 4.5 s.
inline constexpr std::chrono::milliseconds etcdPatience{3000};

class etcd_states {
public:
    // The hook at index i of `hooks` is hook i everywhere below.
    etcd_states(etcd_settings settings, std::vector<etcd_hook_spec> hooks);
    ~etcd_states();
    etcd_states(const etcd_states&) = delete;
    etcd_states& operator=(const etcd_states&) = delete;

    // The first hook whose value would not fit one etcd request, as a start-up line; empty when
    // every hook fits.
    static std::string sizeProblem(const std::vector<etcd_hook_spec>& hooks);

    // Reads every hook, waiting for etcd as long as that takes (it logs that it waits).
    void load();
    // Then, once the first values were taken (loadedValue), starts the watch and the store's
    // thread; events are reported from then on.
    void run(etcd_states_events events);
    const hook_value& loadedValue(std::size_t hook) const;
    std::int64_t loadedRevision(std::size_t hook) const;
    // The cluster's id in 16 hexadecimal digits: the same for every instance and every start.
    std::string_view clusterMark() const;

    // Any thread: the change joins its hook's queue, decided in queue order.
    void submit(std::size_t hook, etcd_change change);
    // Any thread: a barrier with this id, reported by barrierDone.
    void barrier(std::uint64_t id);
    // Whether etcd answered lately.
    bool healthy() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace corvane
