// Switch states for the body benchmarks, and their JSON array written the slow, obvious way.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace corvane {

enum class values { zeros, small, widest };

// All 0, random values from -1000 to 1000 (the same ones on every run), or all the int64
// minimum, the longest number there is.
inline std::vector<std::int64_t> makeStates(std::size_t count, values kind) {
    std::vector<std::int64_t> states(count, 0);
    std::mt19937_64 random(20240307);
    for (std::int64_t& state : states) {
        if (kind == values::small) state = static_cast<std::int64_t>(random() % 2001) - 1000;
        if (kind == values::widest) state = std::numeric_limits<std::int64_t>::min();
    }
    return states;
}

// "[a,b,c]", to check what the benchmarked code builds or reads.
inline std::string plainArray(const std::vector<std::int64_t>& states) {
    std::string body = "[";
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i > 0) body += ',';
        body += std::to_string(states[i]);
    }
    return body + "]";
}

}  // namespace corvane
