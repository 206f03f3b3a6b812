// The check every fuzz target uses: a broken property is reported and ends the run as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace corvane::fuzzing {

inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "broken property: %s\n", property);
    std::abort();
}

}  // namespace corvane::fuzzing
