// Requests held until a hook's states change, each with the call that wakes it.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

namespace corvane {

// Guarded by the hook's state lock. A wake call is made under that lock, from whichever thread
// changed the states, so it must only hand the news on (post it to its waiter's own loop).
struct state_waiters {
    std::uint64_t lastId = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> waiting;
};

// Adds a waiter; returns its id for dropWaiter.
inline std::uint64_t addWaiter(state_waiters& waiters, std::function<void()> wake) {
    const std::uint64_t id = ++waiters.lastId;
    waiters.waiting.emplace(id, std::move(wake));
    return id;
}

// Forgets a waiter that ends without having been woken; one already woken is gone already.
inline void dropWaiter(state_waiters& waiters, std::uint64_t id) {
    waiters.waiting.erase(id);
}

// Wakes every waiter once and forgets them all: each one asks again if it still wants to wait.
inline void wakeWaiters(state_waiters& waiters) {
    if (waiters.waiting.empty()) return;
    auto woken = std::exchange(waiters.waiting, {});
    for (auto& entry : woken) entry.second();
}

}  // namespace corvane
