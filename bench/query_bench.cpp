// The key check of every hook request: finding `key` in the raw query and comparing it.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

#include "service/hooks/query.hpp"

namespace corvane {
namespace {

// A key of the length that scripts/make-webhooks-file gives a hook: 24 random bytes in hex.
constexpr std::string_view secret = "4fc9da55add0f0e00660ac01325a5711d6636ae3d9d061ef";

// The views point into string literals, so copies of a case stay valid for the whole run.
struct query_case {
    const char* name;
    std::string_view rawQuery;
};

// In key_escaped, %65 is "e" and %38 is "8", so both the name and the value must be decoded to
// give `secret`. In no_key the name differs from "key" only in its last letter.
const query_case queryCases[] = {
    {"key_only", "key=4fc9da55add0f0e00660ac01325a5711d6636ae3d9d061ef"},
    {"key_after_three", "a=1&b=two;c=3&key=4fc9da55add0f0e00660ac01325a5711d6636ae3d9d061ef"},
    {"key_escaped", "k%65y=4f9c2e71d0a85b3c6e1f27d94a0b8c53e6f1029d7a4b3c5%38"},
    {"no_key", "a=1&b=two;c=3&kez=4fc9da55add0f0e00660ac01325a5711d6636ae3d9d061ef"},
};

// Checks the result once, outside the timed loop, so a wrong parse is reported as an error instead
// of being timed. For no_key the right result is no value.
void firstKeyValue(benchmark::State& state, const query_case& c) {
    const bool expectKey = std::string_view(c.name) != "no_key";
    const std::optional<std::string> first = firstQueryValue(c.rawQuery, "key");
    if (first.has_value() != expectKey || (expectKey && *first != secret)) {
        state.SkipWithError("firstQueryValue did not find the expected key");
        return;
    }
    for (auto _ : state) {
        std::optional<std::string> value = firstQueryValue(c.rawQuery, "key");
        benchmark::DoNotOptimize(value);
    }
}

// What the handler does before it looks at the method: find the key, then compare it.
void parseAndCheck(benchmark::State& state, const query_case& c) {
    const std::optional<std::string> first = firstQueryValue(c.rawQuery, "key");
    // A query without a key can't get past this check, which is why the registration below leaves
    // out no_key for this benchmark.
    if (!first || !keyMatches(*first, secret)) {
        state.SkipWithError("the query's key does not pass");
        return;
    }
    for (auto _ : state) {
        const std::optional<std::string> value = firstQueryValue(c.rawQuery, "key");
        bool passed = value && keyMatches(*value, secret);
        benchmark::DoNotOptimize(passed);
    }
}

struct key_case {
    const char* name;
    std::string_view provided;
    bool matches;
};

// "shorter" is the first 16 characters of `secret`, so it shows that a matching prefix isn't
// enough.
const key_case keyCases[] = {
    {"equal", "4fc9da55add0f0e00660ac01325a5711d6636ae3d9d061ef", true},
    {"first_byte_differs", "5f9c2e71d0a85b3c6e1f27d94a0b8c53e6f1029d7a4b3c58", false},
    {"shorter", "4f9c2e71d0a85b3c", false},
};

void compareKey(benchmark::State& state, const key_case& c) {
    if (keyMatches(c.provided, secret) != c.matches) {
        state.SkipWithError("keyMatches gave the wrong answer");
        return;
    }
    for (auto _ : state) {
        std::string_view provided = c.provided;
        // Hides the constant input from the optimizer, which could otherwise work out the
        // comparison ahead of time and leave nothing to measure.
        benchmark::DoNotOptimize(provided);
        bool passed = keyMatches(provided, secret);
        benchmark::DoNotOptimize(passed);
    }
}

// The initializer registers the benchmarks as a side effect. It must stay below queryCases and
// keyCases, since variables in one file are initialized from top to bottom.
const bool registered = [] {
    for (const query_case& c : queryCases) {
        benchmark::RegisterBenchmark((std::string("first_query_value/") + c.name).c_str(),
                                     firstKeyValue, c);
    }
    for (const query_case& c : queryCases) {
        if (std::string_view(c.name) == "no_key") continue;
        benchmark::RegisterBenchmark((std::string("parse_and_check_key/") + c.name).c_str(),
                                     parseAndCheck, c);
    }
    for (const key_case& c : keyCases) {
        benchmark::RegisterBenchmark((std::string("key_matches/") + c.name).c_str(), compareKey, c);
    }
    return true;
}();

}  // namespace
}  // namespace corvane
