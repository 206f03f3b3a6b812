// Start-up loading: read, decode, check the limits, dump, then one route per hook.
#include <string>
#include <variant>
#include <vector>

#include "cmd/corvane-server/log.hpp"
#include "webhooks/definitions_decode.hpp"
#include "webhooks/definitions_dump.hpp"
#include "webhooks/definitions_load.hpp"
#include "webhooks/hook_limits.hpp"
#include "webhooks/whole_file.hpp"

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
        file_contents file = readWholeFile(path);
        if (!file.failure.empty()) fatal("Couldn't read config file: %s", file.failure);
        auto decoded = decodeDefinitions(file.bytes);
        if (const auto* failure = std::get_if<std::string>(&decoded))
            fatal("Couldn't parse webhook file: %v", *failure);
        hooks = std::move(std::get<std::vector<webhook>>(decoded));
    }
    debug("Webhook definitions:");
    debug("%v", definitions_dump{hooks});

    if (std::string problem = switchLimitProblem(hooks, physicalMemoryBytes()); !problem.empty())
        fatal("%s", problem);
    for (webhook& hook : hooks) {
        // The decoded states are only shown; the hook's bank starts at 0 whatever they were.
        std::vector<std::int64_t>().swap(hook.SwitchStates);
        registerRoute(hook);
    }
}

}  // namespace corvane
