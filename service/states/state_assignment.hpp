// One switch set to a value: what a change assigns, in memory and in a store.
#pragma once

#include <cstdint>

namespace corvane {

struct state_assignment {
    std::uint64_t position = 0;
    std::int64_t value = 0;
    bool operator==(const state_assignment&) const = default;
};

}  // namespace corvane
