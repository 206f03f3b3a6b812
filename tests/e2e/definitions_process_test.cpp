// The built server with bad definitions files (a log line, the report, exit status 2) and the dump.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::testing::exit_result;
using corvane::testing::running_server;
using corvane::testing::runToExit;
using corvane::testing::temp_dir;

// "2024/03/07 09:05:03 ": digits where the pattern has 'd', the other characters as they are.
bool isLogHeader(std::string_view text) {
    constexpr std::string_view pattern = "dddd/dd/dd dd:dd:dd ";
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

struct fatal_row {
    std::string definitions;
    std::string message;
};

TEST(DefinitionsProcess, BadDefinitionsEndStartUpWithTheLineThenTheReport) {
    const std::vector<fatal_row> rows = {
        {"- name: a\n  num_switches: yes\n- name: b\n  secret_key: [k]\n",
         "Couldn't parse webhook file: yaml: unmarshal errors:\n"
         "  line 2: cannot unmarshal !!bool `yes` into int64\n"
         "  line 4: cannot unmarshal !!seq into string"},
        {"- name: a\n  path: [\n",
         "Couldn't parse webhook file: yaml: line 3: did not find "
         "expected node content"},
        {"%YAML 1.2\n---\n- name: a\n",
         "Couldn't parse webhook file: yaml: line 1: found incompatible YAML document"},
        {"- {name: 100% \"odd\" %s, path: a, secret_key: hidden-key, num_switches: -1}\n",
         "Invalid num_switches for webhook '100% \"odd\" %s': -1 is negative"},
        {"- {name: m, path: a, secret_key: hidden-key, num_switches: 2, momentary_switches: [5]}\n",
         "Invalid momentary switch for webhook 'm': 5 is not below num_switches 2"},
        {"- {name: huge, secret_key: hidden-key, num_switches: 0x7fffffffffffffff}\n",
         "Invalid num_switches for webhook 'huge': 9223372036854775807 switches do not fit in "
         "memory"},
    };
    for (const fatal_row& row : rows) {
        temp_dir dir;
        auto file = dir.write("webhooks.yaml", row.definitions);
        exit_result ended = runToExit({{"WEBHOOK_CONFIG_FILE", file.string()},
                                       {"PORT", std::to_string(corvane::testing::freePort())}},
                                      30s);
        SCOPED_TRACE(row.definitions);
        ASSERT_TRUE(ended.exited) << "signal " << ended.signal << "\n" << ended.err;
        EXPECT_EQ(ended.status, 2);
        EXPECT_EQ(ended.out, "");
        ASSERT_GT(ended.err.size(), 20u);
        EXPECT_TRUE(isLogHeader(ended.err.substr(0, 20))) << ended.err;
        EXPECT_EQ(ended.err.substr(20, row.message.size() + 1), row.message + "\n") << ended.err;
        const auto report = ended.err.find("fatal error: " + row.message);
        EXPECT_EQ(report, 20 + row.message.size() + 1) << "the report follows the line at once";
        EXPECT_EQ(ended.err.find("hidden-key"), std::string::npos);
    }
}

TEST(DefinitionsProcess, DebugWritesTheDefinitionsWithoutKeys) {
    running_server server(
        "- name: garage door\n  path: garage\n  secret_key: hidden-key\n  num_switches: 3\n"
        "  momentary_switches: [0]\n"
        "- name: porch\n  path: house/porch\n  secret_key: other-key\n  num_switches: 2\n"
        "  switchstates: [4, 4]\n",
        {{"DEBUG", "1"}});
    const std::string dump = "[{garage door garage 3 [0] []} {porch house/porch 2 [] [4 4]}]\n";
    ASSERT_TRUE(server.waitForLog(dump)) << server.log();
    exit_result ended = server.stop();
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
    running_server server("# no hooks yet\n", {{"DEBUG", "true"}});
    ASSERT_TRUE(server.waitForLog("[]\n")) << server.log();
    EXPECT_NE(server.stop().err.find("Webhook definitions:\n"), std::string::npos);
}

}  // namespace
