// Test helper: waiting for the wall clock's next second, for times kept to the second.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace corvane::testing {

// Waits until the clock's second is past `moment`, so that what happens next has a time of its
// own (at most a second, bounded generously for a loaded machine).
inline void awaitSecondAfter(std::time_t moment) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::time(nullptr) <= moment && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(std::time(nullptr), moment);
}

}  // namespace corvane::testing
