// Reading and decoding the definitions file, and the route clash among its hooks, as values.
#include "webhooks/definitions_read.hpp"

#include <set>
#include <utility>
#include <variant>

#include "webhooks/definitions_decode.hpp"
#include "webhooks/whole_file.hpp"

namespace corvane {

// Turns a path into either decoded hooks or one message that says whether reading or decoding
// failed, and separately looks for hooks that share a path. Failures come back as values, so the
// caller decides what to do.
definitions_read readDefinitions(std::string_view path) {
    definitions_read read;
    file_contents file = readWholeFile(path);
    if (!file.failure.empty()) {
        read.failure = "Couldn't read config file: " + file.failure;
        return read;
    }
    auto decoded = decodeDefinitions(file.bytes);
    if (auto* failure = std::get_if<std::string>(&decoded)) {
        read.failure = "Couldn't parse webhook file: " + std::move(*failure);
        return read;
    }
    read.hooks = std::move(std::get<std::vector<webhook>>(decoded));
    return read;
}

std::string repeatedPathProblem(const std::vector<webhook>& hooks) {
    // Holds views of the hooks' own strings, so the hooks must stay unchanged while it is in use.
    std::set<std::string_view> paths;
    for (const webhook& hook : hooks) {
        if (!paths.insert(hook.Path).second)
            return "http: multiple registrations for /" + hook.Path;
    }
    return {};
}

}  // namespace corvane
