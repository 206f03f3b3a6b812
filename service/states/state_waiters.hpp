// Requests held until a hook's states change, each with the call that wakes it, and the states
// the change left, which every request it wakes may answer from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "service/states/rendered_body.hpp"

namespace corvane {

// The states as the change that woke a waiter left them. The body is immutable, so every
// request that change woke may answer from it, however the states have moved on since.
struct woken_states {
    std::uint64_t version = 0;
    std::int64_t changedAt = 0;                 // the change's time, seconds since the epoch
    std::shared_ptr<const rendered_body> body;  // null: no states came with the wake
};

using state_wake = std::function<void(const woken_states&)>;

// The wake calls of the requests held at a bank's current version, guarded by the bank's lock.
// A change takes them all out under that lock and makes them once it is let go, from whichever
// thread made the change, so a wake call must only hand the news on (to its waiter's own loop).
struct state_waiters {
    std::vector<state_wake> waiting;
};

// A change's waiters, taken out under the lock, with the values it left (copied there only
// when someone waits), to be rendered and handed to them once the lock is let go.
struct waking {
    std::vector<state_wake> wakes;
    woken_states states;
    std::vector<std::int64_t> values;
};

// Under the lock: every waiter, taken out to be woken once the lock is let go. Each woken one
// asks again if it still wants to wait.
inline std::vector<state_wake> takeWaiters(state_waiters& waiters) {
    if (waiters.waiting.empty()) return {};
    return std::exchange(waiters.waiting, {});
}

}  // namespace corvane
