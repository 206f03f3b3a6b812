// Start-up as a process: settings from the environment, silence on a clean start, fatal exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::testing::exit_result;
using corvane::testing::getRequest;
using corvane::testing::running_server;
using corvane::testing::runToExit;
using corvane::testing::temp_dir;

const std::string oneHook = "- name: one\n  path: one\n  secret_key: k\n  num_switches: 1\n";

TEST(Startup, CleanStartWritesNothingAtAll) {
    running_server server(oneHook);
    // The output is taken once the process has ended, so it covers the whole run and not just the
    // moment after start.
    exit_result ended = server.stop();
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(ended.out, "");
}

// The accepted spellings are an exact list: mixed case such as "tRUE" and a leading blank are not
// normalised. An unknown text counts as off without a message, which is why the error output must
// be empty for "yes" as well as for "0".
TEST(Startup, DebugTurnsOnOnlyForTrueTexts) {
    for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
        running_server server(oneHook, {{"DEBUG", on}});
        EXPECT_TRUE(server.waitForLog("Webhook definitions:")) << on;
        EXPECT_EQ(server.out(), "");
    }
    for (const char* off : {"yes", "on", "tRUE", " true", "0", ""}) {
        running_server server(oneHook, {{"DEBUG", off}});
        EXPECT_EQ(server.stop().err, "") << '"' << off << '"';
    }
}

// The date takes 10 characters and the time 8, each followed by a blank, so a message begins at
// offset 20. The tests below use that offset to cut the time stamp off.
const std::regex logLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Starts the server on a free port and returns its standard error as it stands at the moment the
// server is seen listening and a connection to the port succeeds; nothing when it never started or
// does not answer `request` with `body`.
std::optional<std::string> errorOutputAtFirstConnection(const corvane::testing::environment& env,
                                                        const temp_dir& dir,
                                                        const std::string& request,
                                                        const std::string& body) {
    // A port that was free when it was looked up can be taken before the server binds it, so a
    // failed start is tried again with another one, five times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = corvane::testing::freePort();
        corvane::testing::environment withPort = env;
        withPort["PORT"] = std::to_string(port);
        const pid_t pid = corvane::testing::spawnServer(withPort, dir.path, {}, dir.path / "out",
                                                        dir.path / "err");
        std::optional<std::string> seen;
        const auto started =
            corvane::testing::awaitListening(pid, port, std::chrono::steady_clock::now() + 30s);
        // When the wait has already seen the process end, it must not be signalled or waited for
        // below: its pid may belong to another process by then.
        const bool ended = started == corvane::testing::start_outcome::ended;
        if (started == corvane::testing::start_outcome::listening) {
            const int fd = corvane::testing::connectLoopback(port);
            // Read straight after the connection succeeds and before any request is sent. Reading
            // after the round trip would give a late dump time to arrive and hide the very delay
            // this looks for.
            if (fd >= 0) seen = corvane::testing::readFile(dir.path / "err");
            if (fd >= 0) close(fd);
        }
        // The connection alone does not prove who is listening, since another process may have
        // taken the port. The expected body does; any other answer discards what was read and
        // leads to the next attempt.
        const auto answer = seen ? corvane::testing::roundTrip(port, request) : std::nullopt;
        if (!answer || answer->body != body) seen.reset();
        // This also covers a server that is still running but did not listen in time. The wait
        // after the kill reaps it, so no zombie is left between attempts.
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (seen) return seen;
    }
    return std::nullopt;
}

// A tool that starts the service and reads standard error as soon as the port answers finds the
// whole definitions dump there: start-up writes what it logged before the listener opens.
TEST(Startup, DebugDumpIsOnStandardErrorBeforeThePortAnswers) {
    temp_dir dir;
    // The definitions and the expected dump are built side by side. The dump is one line of more
    // than 8000 bytes, such as "[{hook0 p/hook0 2 [1] []} {hook1 ...", so a write that was only
    // partly done would be noticed. The secret key is not part of it.
    std::string definitions;
    std::string dump = "[";
    for (int i = 0; i < 300; ++i) {
        const std::string name = "hook" + std::to_string(i);
        definitions += "- name: " + name + "\n  path: p/" + name + "\n  secret_key: k\n" +
                       "  num_switches: 2\n  momentary_switches: [1]\n";
        dump += (i == 0 ? "{" : " {") + name + " p/" + name + " 2 [1] []}";
    }
    dump += "]";
    const std::string file = dir.write("webhooks.yaml", definitions).string();
    // Output that merely tends to win the race against the listener could pass once, so the start
    // is repeated.
    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const auto err =
            errorOutputAtFirstConnection({{"DEBUG", "1"}, {"WEBHOOK_CONFIG_FILE", file}}, dir,
                                         getRequest("/p/hook7?key=k"), "[0,0]\n");
        ASSERT_TRUE(err) << "the server did not start";
        const std::size_t firstEnd = err->find('\n');
        ASSERT_NE(firstEnd, std::string::npos) << "nothing on standard error yet";
        ASSERT_TRUE(std::regex_search(*err, logLine)) << *err;
        EXPECT_EQ(err->substr(20, firstEnd + 1 - 20), "Webhook definitions:\n");
        // The second line's message begins 21 characters after the first newline: the newline
        // itself and 20 of time stamp. The check is fatal because substr() throws when it starts
        // past the end of the text.
        ASSERT_GT(err->size(), firstEnd + 21) << "the dump's line is missing";
        // Compared up to the end of the output, so nothing may follow the dump either.
        EXPECT_EQ(err->substr(firstEnd + 21), dump + "\n");
    }
}

TEST(Startup, MissingDefinitionsFileIsFatalWithLineThenReport) {
    temp_dir dir;
    const std::string missing = (dir.path / "absent.yaml").string();
    exit_result ended = runToExit({{"WEBHOOK_CONFIG_FILE", missing}, {"PORT", "0"}}, 30s);
    ASSERT_TRUE(ended.exited) << "signal " << ended.signal;
    EXPECT_EQ(ended.status, 2);
    EXPECT_EQ(ended.out, "");
    const std::string message = "Couldn't read config file: open " + missing + ": ";
    ASSERT_TRUE(std::regex_search(ended.err, logLine)) << ended.err;
    // The message has to follow the time stamp directly. It ends in a colon, and the system's own
    // reason after that is left open.
    EXPECT_EQ(ended.err.find(message), 20u) << ended.err;
    const auto report = ended.err.find("fatal error: " + message);
    EXPECT_NE(report, std::string::npos) << ended.err;
    EXPECT_GT(report, ended.err.find('\n')) << "the report follows the log line";
}

// A setting that is absent and one that is empty both fall back to webhooks.yaml. The file holds a
// list where a mapping is needed, so a parse error, and not a failure to open, proves that it was
// found and read.
TEST(Startup, DefaultDefinitionsFileIsInTheWorkingDirectory) {
    temp_dir dir;
    dir.write("webhooks.yaml", "- [not a mapping]\n");
    for (const corvane::testing::environment& env :
         {corvane::testing::environment{{"PORT", "0"}},
          corvane::testing::environment{{"PORT", "0"}, {"WEBHOOK_CONFIG_FILE", ""}}}) {
        exit_result ended = runToExit(env, 30s, dir.path);
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.status, 2);
        EXPECT_NE(ended.err.find("Couldn't parse webhook file: yaml: "), std::string::npos)
            << ended.err;
    }
}

// The definitions file is missing so that every run ends by itself, and the run without arguments
// gives the result to compare with. The arguments are near misses of the two real options, such as
// "-h" and "--versions".
TEST(Startup, ArgumentsOtherThanVersionAndHelpAreIgnored) {
    temp_dir dir;
    const std::string missing = (dir.path / "absent.yaml").string();
    exit_result plain = runToExit({{"WEBHOOK_CONFIG_FILE", missing}}, 30s);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v", "webhooks.yaml"}, std::vector<std::string>{"-h"},
          std::vector<std::string>{"--versions", "help", "--"}}) {
        exit_result withArgs = runToExit({{"WEBHOOK_CONFIG_FILE", missing}}, 30s, {}, args);
        EXPECT_EQ(withArgs.status, plain.status) << args.front();
        // Only the text after the time stamp is compared, because the runs may log in different
        // seconds.
        EXPECT_EQ(withArgs.err.substr(20, withArgs.err.find('\n') - 20),
                  plain.err.substr(20, plain.err.find('\n') - 20));
    }
}

// They print and end before anything is read: no definitions file, no port, no state directory.
TEST(Startup, VersionAndHelpPrintAndExitWithoutServing) {
    temp_dir dir;
    const corvane::testing::environment env{{"PORT", "1"}, {"WEBHOOK_STATE_DIR", "states"}};
    const std::regex version("corvane-server [0-9]+\\.[0-9]+\\.[0-9]+\n");
    // The option is found behind an unknown argument too, and --version wins when --help is given
    // as well.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"-x", "--version"},
          std::vector<std::string>{"--version", "--help"}}) {
        exit_result ended = runToExit(env, 30s, dir.path, args);
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.status, 0);
        EXPECT_TRUE(std::regex_match(ended.out, version)) << ended.out;
        EXPECT_EQ(ended.err, "");
    }
    exit_result help = runToExit(env, 30s, dir.path, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: corvane-server [--version | --help]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("corvane-server(8)"), std::string::npos);
    EXPECT_EQ(help.err, "");
    // The state directory is a relative path, so a server that had gone on to open it would have
    // left it in this working directory.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "states"));
}

TEST(Startup, PortIsTakenVerbatim) {
    temp_dir dir;
    dir.write("webhooks.yaml", oneHook);
    // A blank in front is kept, so no port can be made of it: the listener fails at start.
    exit_result ended = runToExit({{"PORT", " 80"}}, 30s, dir.path);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 2);
    // The blank is still there between the colon and the number; a trimmed value would read ":80"
    // and this search would fail.
    EXPECT_NE(ended.err.find(": 80"), std::string::npos) << ended.err;
    // Only the upper-case variable is read.
    running_server lower(oneHook, {{"port", "not-a-port"}});
    EXPECT_EQ(lower.stop().err, "");
}

}  // namespace
