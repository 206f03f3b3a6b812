// Fuzz target: decoding arbitrary bytes as a definitions file, then the debug dump and the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "webhooks/definitions_decode.hpp"
#include "webhooks/definitions_dump.hpp"
#include "webhooks/hook_limits.hpp"

namespace {

using corvane::fuzzing::require;

bool sameRecords(const std::vector<corvane::webhook>& a, const std::vector<corvane::webhook>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        if (x.Name != y.Name || x.Path != y.Path || x.SecretKey != y.SecretKey ||
            x.PeekKey != y.PeekKey || x.NumSwitches != y.NumSwitches ||
            x.MomentarySwitches != y.MomentarySwitches)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = corvane::decodeDefinitions(text);
    if (const auto* failure = std::get_if<std::string>(&first)) {
        // Every failure is one reader text.
        require(failure->starts_with("yaml: "), "a failure text begins with \"yaml: \"");
        require(std::holds_alternative<std::string>(corvane::decodeDefinitions(text)),
                "decoding the same text again fails again");
        return 0;
    }
    const auto& hooks = std::get<std::vector<corvane::webhook>>(first);
    const std::string dump = corvane::renderDefinitions(hooks);
    require(dump.front() == '[' && dump.back() == ']', "the dump is one bracketed list");
    // Loading checks the limits before any array is built; a small memory makes that path run.
    (void)corvane::switchLimitProblem(hooks, 1 << 20);

    auto second = corvane::decodeDefinitions(text);
    const auto* again = std::get_if<std::vector<corvane::webhook>>(&second);
    require(again != nullptr && sameRecords(hooks, *again),
            "decoding the same text again gives the same records");
    return 0;
}
