// Start-up loading: read, decode, check the limits, dump, then one route per hook.
#include <string>
#include <vector>

#include "base/log.hpp"
#include "webhooks/definitions_dump.hpp"
#include "webhooks/definitions_load.hpp"
#include "webhooks/definitions_read.hpp"
#include "webhooks/hook_limits.hpp"
#include "webhooks/peek_key.hpp"

namespace corvane {
namespace {

// A log argument is anything with message(); the dump is rendered only when debug lines are on.
struct definitions_dump {
    const std::vector<webhook>& hooks;
    std::string message() const { return renderDefinitions(hooks); }
};

}  // namespace

void loadWebhooks(std::string_view path, const std::function<void(const webhook&)>& registerRoute) {
    std::vector<webhook> hooks;
    {
        definitions_read read = readDefinitions(path);
        if (!read.failure.empty()) fatal("%s", read.failure);
        hooks = std::move(read.hooks);
    }
    debug("Webhook definitions:");
    debug("%v", definitions_dump{hooks});

    if (std::string problem = switchLimitProblem(hooks, physicalMemoryBytes()); !problem.empty())
        fatal("%s", problem);
    if (std::string problem = peekKeyProblem(hooks); !problem.empty()) fatal("%s", problem);
    for (webhook& hook : hooks) {
        // The decoded states are only shown; the hook's bank starts at 0 whatever they were.
        std::vector<std::int64_t>().swap(hook.SwitchStates);
        registerRoute(hook);
    }
}

}  // namespace corvane
