// Building the GET body of a hook: 3 and 100,000 switches, reported in bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/state_values.hpp"
#include "service/states/switch_state_body.hpp"

namespace corvane {
namespace {

void buildBody(benchmark::State& state, std::size_t count, values kind) {
    const std::vector<std::int64_t> states = makeStates(count, kind);
    // Reused like the read path's buffer, so only the first round allocates.
    std::string body;
    appendSwitchStateBody(body, states);
    // Checked first, so the benchmark measures a correct body.
    if (body != plainArray(states) + "\n") {
        state.SkipWithError("appendSwitchStateBody built a wrong body");
        return;
    }
    for (auto _ : state) {
        body.clear();
        appendSwitchStateBody(body, states);
        benchmark::DoNotOptimize(body.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}

struct body_case {
    const char* name;
    std::size_t count;
    values kind;
};

const body_case bodyCases[] = {
    {"3_zeros", 3, values::zeros},
    {"100000_zeros", 100000, values::zeros},
    {"100000_small", 100000, values::small},
    {"100000_widest", 100000, values::widest},
};

const bool registered = [] {
    for (const body_case& c : bodyCases) {
        benchmark::RegisterBenchmark((std::string("switch_state_body/") + c.name).c_str(),
                                     buildBody, c.count, c.kind);
    }
    return true;
}();

}  // namespace
}  // namespace corvane
