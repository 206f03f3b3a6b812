// The built server with bad definitions files (a log line, the report, exit status 2) and the dump.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/definitions_cases.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::testing::definitions_case;
using corvane::testing::definitionsCases;
using corvane::testing::exit_result;
using corvane::testing::expectedFailure;
using corvane::testing::placeDefinitions;
using corvane::testing::running_server;
using corvane::testing::runToExit;
using corvane::testing::temp_dir;

// "2024/03/07 09:05:03 ": digits where the pattern has 'd', the other characters as they are.
bool isLogHeader(std::string_view text) {
    // Twenty characters, counting the space at the end; the tests below cut headers out by that
    // length. Only the shape is checked, so "9999/99/99 99:99:99 " passes too.
    constexpr std::string_view pattern = "dddd/dd/dd dd:dd:dd ";
    // Must come before the loop, which indexes text by positions in the pattern.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

// The rows are shared with corvane-server-check's test, which must give the same messages.
TEST(DefinitionsProcess, BadDefinitionsEndStartUpWithTheLineThenTheReport) {
    for (const definitions_case& row : definitionsCases()) {
        // Rows without a failure are good files, which GoodDefinitionsStartSilently runs.
        if (row.failure.empty()) continue;
        temp_dir dir;
        const std::string file = placeDefinitions(row, dir.path).string();
        const std::string message = expectedFailure(row, file);
        // A free port is passed so that a port already in use is not what ends the start-up.
        exit_result ended = runToExit(
            {{"WEBHOOK_CONFIG_FILE", file}, {"PORT", std::to_string(corvane::testing::freePort())}},
            30s);
        SCOPED_TRACE(row.definitions + message);
        ASSERT_TRUE(ended.exited) << "signal " << ended.signal << "\n" << ended.err;
        EXPECT_EQ(ended.status, 2);
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err.find("hidden-key"), std::string::npos);
        // Rows that are not logged have no dated line, so the report has to start at offset 0.
        if (!row.logged) {
            EXPECT_EQ(ended.err.find("fatal error: " + message + "\n"), 0u) << ended.err;
            continue;
        }
        // substr throws when its start lies past the end, so a shorter output has to stop the test
        // here.
        ASSERT_GT(ended.err.size(), 20u);
        EXPECT_TRUE(isLogHeader(ended.err.substr(0, 20))) << ended.err;
        EXPECT_EQ(ended.err.substr(20, message.size() + 1), message + "\n") << ended.err;
        // Finds the first report. For a message of 30 characters it must begin at 20 + 30 + 1 =
        // 51, directly after the header, the message and its newline.
        const auto report = ended.err.find("fatal error: " + message);
        EXPECT_EQ(report, 20 + message.size() + 1) << "the report follows the line at once";
    }
}

TEST(DefinitionsProcess, GoodDefinitionsStartSilently) {
    for (const definitions_case& row : definitionsCases()) {
        if (!row.failure.empty()) continue;
        SCOPED_TRACE(row.definitions);
        running_server server(row.definitions);
        // The output is compared only after the stop, so it covers the shutdown as well as the
        // start.
        exit_result ended = server.stop();
        EXPECT_EQ(ended.err, "");
        EXPECT_EQ(ended.out, "");
    }
}

TEST(DefinitionsProcess, DebugWritesTheDefinitionsWithoutKeys) {
    running_server server(
        "- name: garage door\n  path: garage\n  secret_key: hidden-key\n  num_switches: 3\n"
        "  momentary_switches: [0]\n"
        "- name: porch\n  path: house/porch\n  secret_key: other-key\n  num_switches: 2\n"
        "  switchstates: [4, 4]\n",
        {{"DEBUG", "1"}});
    // Each hook shows its name, path, number of switches, momentary switches and switch states,
    // without quotes and parted by spaces. The secret keys are left out, and a list that was not
    // given appears as [].
    const std::string dump = "[{garage door garage 3 [0] []} {porch house/porch 2 [] [4 4]}]\n";
    // Waits for the dump before stopping, so that the stop can't come before it is written.
    ASSERT_TRUE(server.waitForLog(dump)) << server.log();
    exit_result ended = server.stop();
    // The exact size shows that nothing else was written and keeps the offsets below in range: 20
    // for the header, 21 for the title line, so the second header starts at 41 and the dump at 61.
    ASSERT_EQ(ended.err.size(),
              20 + std::string("Webhook definitions:\n").size() + 20 + dump.size())
        << ended.err;
    EXPECT_TRUE(isLogHeader(ended.err.substr(0, 20)));
    EXPECT_EQ(ended.err.substr(20, 21), "Webhook definitions:\n");
    EXPECT_TRUE(isLogHeader(ended.err.substr(41, 20)));
    EXPECT_EQ(ended.err.substr(61), dump);
    EXPECT_EQ(ended.out, "");
}

TEST(DefinitionsProcess, AnEmptyFileStartsWithNoHooks) {
    // A file with nothing but a comment is a valid, empty list of hooks. DEBUG is "true" here and
    // "1" above; both turn the dump on.
    running_server server("# no hooks yet\n", {{"DEBUG", "true"}});
    ASSERT_TRUE(server.waitForLog("[]\n")) << server.log();
    EXPECT_NE(server.stop().err.find("Webhook definitions:\n"), std::string::npos);
}

}  // namespace
