// The debug dump of decoded definitions: every field but the secret key, in file order.
#include <string>
#include <vector>

#include "webhooks/definitions_dump.hpp"

namespace corvane {
namespace {

// Renders hooks as one string for the log: renderDefinitions lays out the fields of each hook and
// leaves its two lists to appendIntegers, which writes the brackets even when a list is empty.
void appendIntegers(std::string& out, const std::vector<std::int64_t>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(values[i]);
    }
    out += ']';
}

}  // namespace

std::string renderDefinitions(const std::vector<webhook>& hooks) {
    std::string out = "[";
    for (std::size_t i = 0; i < hooks.size(); ++i) {
        const webhook& hook = hooks[i];
        // The space goes before each hook but the first, so no hooks at all give "[]".
        if (i > 0) out += ' ';
        out += '{';
        out += hook.Name;
        out += ' ';
        out += hook.Path;
        out += ' ';
        out += std::to_string(hook.NumSwitches);
        out += ' ';
        appendIntegers(out, hook.MomentarySwitches);
        out += ' ';
        appendIntegers(out, hook.SwitchStates);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace corvane
