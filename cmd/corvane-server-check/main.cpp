// corvane-server-check: loads a definitions file as the server's start-up does, without serving.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "webhooks/definitions_read.hpp"
#include "webhooks/hook_limits.hpp"
#include "webhooks/peek_key.hpp"

namespace {

// Arguments are reduced to at most one path, that path is read once, and definitionsProblem turns
// the outcome into a single text, where empty means no problem. A problem goes to stderr with
// status 2, the hook count to stdout with 0. Settings are bound only after the arguments are
// accepted, so usage errors and --help are answered without them.
constexpr std::string_view usage =
    "Usage: corvane-server-check [FILE]\n"
    "Checks a corvane-server definitions file as the server's start-up does: exit status 0\n"
    "and the number of hooks, or 2 and the line the server would log.\n"
    "FILE defaults to WEBHOOK_CONFIG_FILE, else ./webhooks.yaml.\n";

void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The first problem the server's start-up would stop at, in the order it checks them.
std::string definitionsProblem(const corvane::definitions_read& read) {
    // The later checks work on read.hooks, so a failed read has to be returned before them.
    if (!read.failure.empty()) return read.failure;
    if (std::string problem =
            corvane::switchLimitProblem(read.hooks, corvane::physicalMemoryBytes());
        !problem.empty()) {
        return problem;
    }
    if (std::string problem = corvane::peekKeyProblem(read.hooks); !problem.empty())
        return problem;
    return corvane::repeatedPathProblem(read.hooks);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    bool options = true;
    // Arguments are taken left to right and files are counted only after the loop, so "a b --help"
    // prints the usage with status 0.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options && arg == "--") {
            // From here on even a name such as -x.yaml is a file.
            options = false;
        } else if (options && arg == "--version") {
            write(stdout, "corvane-server-check " CORVANE_VERSION "\n");
            return 0;
        } else if (options && (arg == "--help" || arg == "-h")) {
            write(stdout, usage);
            return 0;
        } else if (options && arg.size() > 1 && arg.front() == '-') {
            // A lone "-" is too short to get here and counts as a file name.
            write(stderr, "corvane-server-check: unknown option " + std::string(arg) + "\n");
            write(stderr, usage);
            return 2;
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.size() > 1) {
        write(stderr, "corvane-server-check: one definitions file at a time\n");
        write(stderr, usage);
        return 2;
    }

    // The same setting, variable and default as the server's.
    namespace settings = corvane::settings;
    settings::bindEnv("WebhookFile", "WEBHOOK_CONFIG_FILE");
    settings::setDefault("WebhookFile", std::string("./webhooks.yaml"));
    // The number of files decides, not their text, so an empty FILE argument still overrides the
    // setting.
    const std::string path = files.empty() ? settings::getString("WebhookFile") : files.front();

    const corvane::definitions_read read = corvane::readDefinitions(path);
    if (std::string problem = definitionsProblem(read); !problem.empty()) {
        write(stderr, problem + "\n");
        return 2;
    }
    const std::size_t count = read.hooks.size();
    write(stdout, path + ": " + std::to_string(count) + (count == 1 ? " hook" : " hooks") +
                      ", no problem found\n");
    return 0;
}
