// Checks NumSwitches and the momentary indexes of every hook before any array exists.
#include "webhooks/hook_limits.hpp"

#include <unistd.h>

#include <limits>

namespace corvane {
namespace {

// Checks each hook's switch count against a memory budget shared by the hooks, and its momentary
// indexes against that count, stopping at the first problem. The budget is passed in, so the check
// itself does not ask the system for it.
std::string problem(std::string_view what, const webhook& hook, std::string_view detail) {
    std::string text(what);
    text += " for webhook '";
    text += hook.Name;
    text += "': ";
    text += detail;
    return text;
}

}  // namespace

std::uint64_t physicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell, which the casts below would turn into a huge count.
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::uint64_t>::max();
    auto count = static_cast<std::uint64_t>(pages);
    auto size = static_cast<std::uint64_t>(pageSize);
    if (count > std::numeric_limits<std::uint64_t>::max() / size)
        return std::numeric_limits<std::uint64_t>::max();
    return count * size;
}

std::string switchMemoryProblem(const webhook& hook) {
    return problem("Invalid num_switches", hook,
                   std::to_string(hook.NumSwitches) + " switches do not fit in memory");
}

std::string switchLimitProblem(const std::vector<webhook>& hooks, std::uint64_t memoryBytes) {
    std::uint64_t arrayBytes = 0;  // of this hook and all before it
    for (const webhook& hook : hooks) {
        // Must come before the cast below, which would make -1 the largest unsigned value.
        if (hook.NumSwitches < 0)
            return problem("Invalid num_switches", hook,
                           std::to_string(hook.NumSwitches) + " is negative");
        auto count = static_cast<std::uint64_t>(hook.NumSwitches);
        // Dividing what is left avoids an overflow in count * 8. With 100 bytes, a first hook of
        // 10 switches takes 80; 20 / 8 leaves room for 2, so a second hook with 3 is refused.
        if (count > (memoryBytes - arrayBytes) / sizeof(std::int64_t))
            return switchMemoryProblem(hook);
        arrayBytes += count * sizeof(std::int64_t);
        for (std::int64_t index : hook.MomentarySwitches) {
            if (index < 0)
                return problem("Invalid momentary switch", hook,
                               std::to_string(index) + " is negative");
            if (index >= hook.NumSwitches)
                return problem("Invalid momentary switch", hook,
                               std::to_string(index) + " is not below num_switches " +
                                   std::to_string(hook.NumSwitches));
        }
    }
    return {};
}

}  // namespace corvane
