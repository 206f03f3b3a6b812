// A read's request to be held until its hook's states change, as the read path hands it on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "service/states/switch_bank.hpp"

namespace corvane {

// The longest a request is held, in seconds, whatever wait it asks for.
inline constexpr std::uint64_t longestWait = 300;

struct wait_request {
    std::shared_ptr<switch_bank> bank;  // null: no wait asked for
    std::uint64_t version = 0;          // the version the client holds; any other ends the wait
    std::uint64_t seconds = 0;          // how long at most, at most longestWait
    // The states the change that ended the wait left, set by awaitChange: a read that takes
    // nothing answers them, however the states have moved on since. No body: read the bank.
    woken_states woke;
    // "wait=<seconds>", the Preference-Applied value of the answer that ends the wait.
    std::array<char, 32> applied{};
    std::size_t appliedSize = 0;
    std::string_view appliedText() const { return {applied.data(), appliedSize}; }
};

// A request for a wait of the asked seconds (capped) on the bank at that version.
wait_request makeWaitRequest(std::shared_ptr<switch_bank> bank, std::uint64_t version,
                             std::uint64_t asked);

}  // namespace corvane
