// Reading a POST body with the incremental reader: 3 and 100,000 integers, in bytes per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/state_values.hpp"
#include "service/hooks/switch_state_reader.hpp"

namespace corvane {
namespace {

// Three small values are the POST of a typical client.
std::vector<std::int64_t> makeValues(std::size_t count, values kind) {
    // Other counts and kinds come from makeStates().
    if (count == 3 && kind == values::small) return {1, 2, 3};
    return makeStates(count, kind);
}

// Feeds the body in chunks of at most chunkSize bytes, as the connection hands them over.
read_status readBody(switch_state_reader& reader, std::string_view body, std::size_t chunkSize) {
    while (!body.empty()) {
        // A body of 10,000 bytes with a chunk size of 4096 is fed as 4096, 4096 and 1808 bytes.
        const std::string_view chunk = body.substr(0, std::min(chunkSize, body.size()));
        const read_status status = readSwitchStateChunk(reader, chunk).status;
        // Any status other than `more` ends the reading at once, and the rest of the body is not
        // fed.
        if (status != read_status::more) return status;
        body.remove_prefix(chunk.size());
    }
    // Reached when every chunk asked for more, and straight away for an empty body. Only here does
    // the reader learn that the body has ended.
    return finishSwitchStateBody(reader);
}

// Run once before the timing, with the same chunk size as the benchmark, so the path that is
// checked is the path that is measured.
bool readsBack(std::string_view body, const std::vector<std::int64_t>& numbers,
               std::size_t chunkSize) {
    switch_state_reader reader = makeSwitchStateReader(numbers.size());
    // The sizes are compared before the elements, which keeps the loop below within both arrays.
    if (readBody(reader, body, chunkSize) != read_status::done || !reader.error().empty() ||
        reader.elements().size() != numbers.size())
        return false;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (reader.elements()[i] != numbers[i]) return false;
    }
    return true;
}

void readPostBody(benchmark::State& state, std::size_t count, values kind, std::size_t chunkSize) {
    const std::vector<std::int64_t> numbers = makeValues(count, kind);
    const std::string body = plainArray(numbers);
    if (!readsBack(body, numbers, chunkSize)) {
        state.SkipWithError("the reader did not collect the body's integers");
        return;
    }
    for (auto _ : state) {
        // A new reader per body, as each POST makes one for its hook's array.
        switch_state_reader reader = makeSwitchStateReader(count);
        read_status status = readBody(reader, body, chunkSize);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(reader.elements().data());
    }
    // Total bytes over all iterations, from which the library works out the bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}

// Larger than any body, so std::min picks the body's own size and readBody() feeds it in one
// chunk.
constexpr std::size_t wholeBody = std::numeric_limits<std::size_t>::max();

struct body_case {
    const char* name;
    std::size_t count;
    values kind;
    std::size_t chunkSize;
};

// The 4 KiB case has the same numbers as 100000_small_whole, so the two differ only in the cost of
// chunking, where a cut can fall inside a number.
const body_case bodyCases[] = {
    {"3_small_whole", 3, values::small, wholeBody},
    {"100000_small_whole", 100000, values::small, wholeBody},
    {"100000_small_4KiB_chunks", 100000, values::small, 4096},
    {"100000_widest_whole", 100000, values::widest, wholeBody},
};

const bool registered = [] {
    for (const body_case& c : bodyCases) {
        benchmark::RegisterBenchmark((std::string("switch_state_reader/") + c.name).c_str(),
                                     readPostBody, c.count, c.kind, c.chunkSize);
    }
    return true;
}();

}  // namespace
}  // namespace corvane
