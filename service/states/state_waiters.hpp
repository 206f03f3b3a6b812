// Requests held until a hook's states change, each with the call that wakes it.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace corvane {

// The wake calls of the requests held at a bank's current version, guarded by the bank's lock.
// A change takes them all out under that lock and makes them once it is let go, from whichever
// thread made the change, so a wake call must only hand the news on (to its waiter's own loop).
struct state_waiters {
    std::vector<std::function<void()>> waiting;
};

// Under the lock: every waiter, taken out to be woken once the lock is let go. Each woken one
// asks again if it still wants to wait.
inline std::vector<std::function<void()>> takeWaiters(state_waiters& waiters) {
    if (waiters.waiting.empty()) return {};
    return std::exchange(waiters.waiting, {});
}

// Outside the lock: wakes each waiter taken out once.
inline void wakeWaiters(std::vector<std::function<void()>>& woken) {
    for (const std::function<void()>& wake : woken) wake();
}

}  // namespace corvane
