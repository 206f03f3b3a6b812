// corvane-server-check: the same verdict and message as the server's start-up, for the same
// table of files, and nothing beyond reading the file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/definitions_cases.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::checkBinary;
using corvane::testing::definitions_case;
using corvane::testing::definitionsCases;
using corvane::testing::environment;
using corvane::testing::exit_result;
using corvane::testing::expectedFailure;
using corvane::testing::placeDefinitions;
using corvane::testing::temp_dir;

// Runs the check binary to its end and hands back its status and both outputs. A death by signal
// is recorded with EXPECT, as ASSERT can't be used in a function that returns a value, so callers
// still go on to compare what came back.
exit_result check(const std::vector<std::string>& args, const environment& env = {},
                  const fs::path& workDir = {}) {
    exit_result ended = corvane::testing::runProgramToExit(checkBinary(), env, 30s, workDir, args);
    EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
    return ended;
}

// The whole line expected on standard output for a good file, with the path exactly as the program
// names it. found("a.yaml", 1) gives "a.yaml: 1 hook, no problem found\n"; 0 or 2 gives "hooks".
std::string found(const std::string& path, std::size_t hooks) {
    return path + ": " + std::to_string(hooks) + (hooks == 1 ? " hook" : " hooks") +
           ", no problem found\n";
}

TEST(DefinitionsCheck, GivesStartUpsVerdictAndMessageWithoutTraceForEveryFile) {
    // A row with an empty failure is a good file: verdict on standard output, status 0. Any other
    // row puts its message on standard error with status 2. The other stream must stay empty in
    // both cases.
    for (const definitions_case& row : definitionsCases()) {
        temp_dir dir;
        const std::string file = placeDefinitions(row, dir.path).string();
        SCOPED_TRACE(row.definitions + row.failure);
        exit_result ended = check({file});
        if (row.failure.empty()) {
            EXPECT_EQ(ended.status, 0);
            EXPECT_EQ(ended.out, found(file, row.hooks));
            EXPECT_EQ(ended.err, "");
        } else {
            EXPECT_EQ(ended.status, 2);
            EXPECT_EQ(ended.out, "");
            // The comparison covers the whole stream, so a log header before the message or a
            // report after it would fail the row.
            EXPECT_EQ(ended.err, expectedFailure(row, file) + "\n");
        }
    }
}

TEST(DefinitionsCheck, FileDefaultsAsTheServersSettingDoes) {
    temp_dir dir;
    dir.write("webhooks.yaml", "- {name: a, path: a}\n");
    // The two files hold different numbers of hooks, so the count in the output tells which one
    // was read.
    const fs::path other = dir.write("other.yaml", "- {name: a, path: a}\n- {name: b, path: b}\n");
    // With neither argument nor setting, the default is looked up in the working directory and
    // printed with its leading "./".
    EXPECT_EQ(check({}, {}, dir.path).out, found("./webhooks.yaml", 1));
    // A setting that is present but empty counts as not set.
    EXPECT_EQ(check({}, {{"WEBHOOK_CONFIG_FILE", ""}}, dir.path).out, found("./webhooks.yaml", 1));
    EXPECT_EQ(check({}, {{"WEBHOOK_CONFIG_FILE", "other.yaml"}}, dir.path).out,
              found("other.yaml", 2));
    // A file named on the command line wins over the setting.
    EXPECT_EQ(check({other.string()}, {{"WEBHOOK_CONFIG_FILE", "absent.yaml"}}).out,
              found(other.string(), 2));
    // "--" ends the options, and what follows is taken as the file. The name is printed as given,
    // without the "./" of the default.
    EXPECT_EQ(check({"--", "webhooks.yaml"}, {}, dir.path).out, found("webhooks.yaml", 1));
}

TEST(DefinitionsCheck, VersionUsageAndWrongArguments) {
    exit_result version = check({"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match must match the entire output, so anything before the name or after the newline
    // fails.
    EXPECT_TRUE(std::regex_match(version.out,
                                 std::regex("corvane-server-check [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    exit_result help = check({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so the help must begin with the usage
    // line but may go on after it.
    EXPECT_EQ(help.out.rfind("Usage: corvane-server-check [FILE]\n", 0), 0u) << help.out;
    // An unknown option and a second file are both refused with status 2, and the usage then goes
    // to standard error, not standard output.
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"-t"}, std::vector<std::string>{"a.yaml", "b.yaml"}}) {
        exit_result ended = check(wrong);
        EXPECT_EQ(ended.status, 2);
        EXPECT_EQ(ended.out, "");
        EXPECT_NE(ended.err.find("Usage: corvane-server-check [FILE]"), std::string::npos);
    }
}

// A port already taken and a state directory that does not exist: the check reads the file and
// nothing else, writes no debug dump, and makes no directory.
TEST(DefinitionsCheck, OpensNoPortAndLeavesTheStateDirectoryAlone) {
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    // The port and address stay zero, so bind takes a free port picked by the system, on all local
    // addresses.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t length = sizeof address;
    // Reads back which port was picked; it comes in network byte order, hence the ntohs below.
    getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);

    temp_dir dir;
    const fs::path file = dir.write("webhooks.yaml", "- {name: a, path: a, num_switches: 2}\n");
    const fs::path states = dir.path / "states";
    exit_result ended = check({file.string()}, {{"PORT", std::to_string(ntohs(address.sin_port))},
                                                {"WEBHOOK_STATE_DIR", states.string()},
                                                {"DEBUG", "1"}});
    // Closed only after the check has ended, so the port was taken for its whole run.
    close(held);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, found(file.string(), 1));
    EXPECT_EQ(ended.err, "");
    // The test only built this path and never made the directory, so finding it here would mean
    // the check had created it.
    EXPECT_FALSE(fs::exists(states));
}

}  // namespace
