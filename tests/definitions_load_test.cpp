// Start-up loading: the file read, the limits on switch arrays, the dump and the fatal failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/process.hpp"
#include "webhooks/definitions_load.hpp"
#include "webhooks/hook_limits.hpp"
#include "webhooks/peek_key.hpp"
#include "webhooks/whole_file.hpp"

namespace {

using corvane::testing::captured_log;

using corvane::webhook;
using corvane::testing::temp_dir;

TEST(WholeFile, ReadsEveryByte) {
    temp_dir dir;
    // The explicit length keeps the zero byte in the text. A reader that stopped at that byte, or
    // after a first partial read of the 200003 bytes, would fail here.
    const std::string bytes = std::string("a\0b", 3) + std::string(200000, 'x');
    auto file = dir.write("data", bytes);
    corvane::file_contents read = corvane::readWholeFile(file.string());
    EXPECT_EQ(read.failure, "");
    EXPECT_EQ(read.bytes, bytes);
    EXPECT_EQ(corvane::readWholeFile(dir.write("empty", "").string()).bytes, "");
}

TEST(WholeFile, FailuresNameTheOperationAndThePathAsPassed) {
    temp_dir dir;
    const std::string missing = (dir.path / "absent.yaml").string();
    EXPECT_EQ(corvane::readWholeFile(missing).failure,
              "open " + missing + ": No such file or directory");
    EXPECT_EQ(corvane::readWholeFile("").failure, "open : No such file or directory");
    // A directory can be opened for reading and fails only at the read, hence the other operation
    // in the message. The added "/." shows that the path is reported as passed, not normalised.
    const std::string directory = dir.path.string() + "/.";
    EXPECT_EQ(corvane::readWholeFile(directory).failure, "read " + directory + ": Is a directory");
    // A C call would see only "a" here, so the zero byte must be noticed before opening. The
    // expected text needs its length, 26, for the same reason: 5 for "open ", 3 for the path, 2
    // for ": " and 16 for the reason.
    EXPECT_EQ(corvane::readWholeFile(std::string("a\0b", 3)).failure,
              std::string("open a\0b: Invalid argument", 26));
}

// The key is a marker that the limit tests search for in every message; the hooks are told apart
// by name alone.
webhook hook(std::string name, std::int64_t switches, std::vector<std::int64_t> momentary = {}) {
    webhook h;
    h.Name = std::move(name);
    h.SecretKey = "never-shown";
    h.NumSwitches = switches;
    h.MomentarySwitches = std::move(momentary);
    return h;
}

TEST(SwitchLimits, TheFirstHookOutsideTheLimitsIsNamed) {
    // One MiB at 8 bytes a switch holds 1048576 / 8 = 131072 switches, so that count passes and
    // 131073 is refused.
    constexpr std::uint64_t memory = 1 << 20;
    struct row {
        std::vector<webhook> hooks;
        std::string expected;
    };
    // Hooks are judged in order and the first problem is returned, so 'c' with -2 is never
    // mentioned. The memory limit is on the running total: two halves of 65536 fill it exactly,
    // and the next single switch is refused under its own hook's name. For the largest int64 the
    // size in bytes would overflow 64 bits, and it must still be refused. Momentary indexes may
    // repeat and come in any order, but must lie from 0 to num_switches - 1.
    const std::vector<row> rows = {
        {{}, ""},
        {{hook("a", 0), hook("b", 3, {2, 0, 2})}, ""},
        {{hook("exact", memory / 8)}, ""},
        {{hook("a", 1), hook("garage door", -1), hook("c", -2)},
         "Invalid num_switches for webhook 'garage door': -1 is negative"},
        {{hook("min", std::numeric_limits<std::int64_t>::min())},
         "Invalid num_switches for webhook 'min': -9223372036854775808 is negative"},
        {{hook("big", memory / 8 + 1)},
         "Invalid num_switches for webhook 'big': 131073 switches do not fit in memory"},
        {{hook("huge", std::numeric_limits<std::int64_t>::max())},
         "Invalid num_switches for webhook 'huge': 9223372036854775807 switches do not fit in "
         "memory"},
        // Together the arrays must fit as well.
        {{hook("half", memory / 16), hook("other half", memory / 16), hook("one more", 1)},
         "Invalid num_switches for webhook 'one more': 1 switches do not fit in memory"},
        {{hook("m", 3, {0, 3})},
         "Invalid momentary switch for webhook 'm': 3 is not below num_switches 3"},
        {{hook("none", 0, {0})},
         "Invalid momentary switch for webhook 'none': 0 is not below num_switches 0"},
        {{hook("100% \"odd\"", 2, {-1})},
         "Invalid momentary switch for webhook '100% \"odd\"': -1 is negative"},
    };
    for (const row& r : rows) {
        std::string problem = corvane::switchLimitProblem(r.hooks, memory);
        EXPECT_EQ(problem, r.expected);
        EXPECT_EQ(problem.find("never-shown"), std::string::npos);
    }
}

TEST(SwitchLimits, TheMachineHasSomeMemory) {
    // The real value depends on the machine, so only a low floor of one MiB can be asserted.
    EXPECT_GT(corvane::physicalMemoryBytes(), 1u << 20);
}

// Settings are shared by the whole process, so a test that loads definitions sets Debug first
// instead of relying on what an earlier test left behind.
void setDebug(bool on) {
    corvane::settings::resetForTesting();
    corvane::settings::setDefault("Debug", on);
}

// The first hook gives states, so the tests can tell the decoded record from the registered one;
// the second leaves both lists out.
const std::string twoHooks =
    "- name: garage\n  path: garage\n  secret_key: hidden-1\n  num_switches: 3\n"
    "  momentary_switches: [0]\n  switchstates: [5, 5]\n"
    "- name: porch\n  path: house/porch\n  secret_key: hidden-2\n  num_switches: 0\n";

TEST(LoadWebhooks, RegistersEachHookInOrderWithoutItsDecodedStates) {
    setDebug(false);
    temp_dir dir;
    auto file = dir.write("webhooks.yaml", twoHooks);
    std::vector<webhook> registered;
    captured_log log;
    corvane::loadWebhooks(file.string(), [&](const webhook& h) { registered.push_back(h); });
    // A wrong count has to stop the test here, because the lines below index both elements.
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0].Name, "garage");
    EXPECT_EQ(registered[0].SecretKey, "hidden-1");
    EXPECT_EQ(registered[0].MomentarySwitches, std::vector<std::int64_t>{0});
    // What the file gave under switchstates is dropped: every bank starts at 0.
    EXPECT_TRUE(registered[0].SwitchStates.empty());
    EXPECT_EQ(registered[0].SwitchStates.capacity(), 0u);
    EXPECT_EQ(registered[1].Path, "house/porch");
    EXPECT_TRUE(registered[1].SwitchStates.empty());
    EXPECT_TRUE(log.messages().empty()) << "nothing is written when Debug is false";
}

TEST(LoadWebhooks, AliasedHooksAreRegisteredEach) {
    setDebug(false);
    temp_dir dir;
    // The alias repeats the anchored node, and the load registers it as a second hook although
    // both have the same path.
    auto file = dir.write("webhooks.yaml", "- &h {path: a, num_switches: 2}\n- *h\n");
    std::vector<webhook> registered;
    corvane::loadWebhooks(file.string(), [&](const webhook& h) { registered.push_back(h); });
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0].NumSwitches, 2);
    EXPECT_EQ(registered[1].NumSwitches, 2);
}

TEST(LoadWebhooks, DebugDumpShowsTheDecodedRecordsWithoutKeys) {
    setDebug(true);
    temp_dir dir;
    auto file = dir.write("webhooks.yaml", twoHooks);
    captured_log log;
    corvane::loadWebhooks(file.string(), [](const webhook&) {});
    // The fields are name, path, number of switches, momentary switches and states, with empty
    // lists shown as []. The states [5 5] appear because the dump shows the decoded record, while
    // the hook passed to registration has none.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Webhook definitions:",
                                  "[{garage garage 3 [0] [5 5]} {porch house/porch 0 [] []}]"}));
    // Debug goes back to false so that later tests in this process do not write a dump.
    setDebug(false);
}

TEST(LoadWebhooks, NoHooksGiveAnEmptyDump) {
    setDebug(true);
    temp_dir dir;
    // An empty file, a comment alone and a document without content all decode to no hooks, which
    // is not a failure: the load returns and still writes its dump.
    for (const char* text : {"", "# nothing\n", "---\n"}) {
        auto file = dir.write("webhooks.yaml", text);
        captured_log log;
        int registrations = 0;
        corvane::loadWebhooks(file.string(), [&](const webhook&) { ++registrations; });
        EXPECT_EQ(registrations, 0);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"Webhook definitions:", "[]"}));
    }
    setDebug(false);
}

// Runs a load in a child process that must end with exit status 2; registering a hook ends it
// with 3 instead.
#define EXPECT_FATAL_LOAD(path, pattern)                                         \
    EXPECT_EXIT(corvane::loadWebhooks((path), [](const webhook&) { _exit(3); }), \
                ::testing::ExitedWithCode(2), (pattern))

class LoadWebhooksFatal : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style the child starts the test program again and runs the test from its
        // beginning, SetUp included, instead of only forking. It therefore sets Debug and makes
        // its files itself.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setDebug(false);
    }
    temp_dir dir;
};

TEST_F(LoadWebhooksFatal, AFileThatCannotBeReadEndsStartUp) {
    // The message is expected twice, first as a line of its own and then after "fatal error: ".
    // The folder is left open in the pattern, as it belongs to the temporary directory.
    EXPECT_FATAL_LOAD((dir.path / "absent.yaml").string(),
                      "Couldn't read config file: open [^\n]*/absent.yaml: No such file or "
                      "directory\n.*fatal error: Couldn't read config file: open ");
    EXPECT_FATAL_LOAD(dir.path.string(),
                      "Couldn't read config file: read [^\n]*: Is a directory\n");
}

TEST_F(LoadWebhooksFatal, AFileThatCannotBeDecodedEndsStartUpBeforeAnyRegistration) {
    // In YAML 1.1 a plain yes is a boolean and a quoted '2' is a string, so neither fits an
    // integer. Both lines are reported, which means that decoding goes on after the first
    // mismatch.
    auto file = dir.write("webhooks.yaml",
                          "- name: a\n  num_switches: yes\n- name: b\n  num_switches: '2'\n");
    EXPECT_FATAL_LOAD(file.string(),
                      "Couldn't parse webhook file: yaml: unmarshal errors:\n"
                      "  line 2: cannot unmarshal !!bool `yes` into int64\n"
                      "  line 4: cannot unmarshal !!str `2` into int64\n"
                      ".*fatal error: Couldn't parse webhook file: yaml: unmarshal errors:");
    auto broken = dir.write("broken.yaml", "- {name: a}\n- [\n");
    EXPECT_FATAL_LOAD(broken.string(),
                      "Couldn't parse webhook file: yaml: line 3: did not find expected node "
                      "content\n");
}

TEST_F(LoadWebhooksFatal, ArraysOutsideTheLimitsEndStartUpBeforeAnyRegistration) {
    // The first hook is within the limits, yet it must not be registered: the child would then end
    // with 3 instead of 2. All hooks have to be checked before the first registration.
    auto negative = dir.write("negative.yaml",
                              "- {name: fine, path: a, num_switches: 1}\n"
                              "- {name: bad one, path: b, secret_key: hidden, num_switches: -4}\n");
    EXPECT_FATAL_LOAD(negative.string(),
                      "Invalid num_switches for webhook 'bad one': -4 is negative\n");
    // This is the largest int64, so it decodes without a mismatch and is left for the limit check
    // to refuse.
    auto huge = dir.write("huge.yaml", "- {name: huge, num_switches: 0x7fffffffffffffff}\n");
    EXPECT_FATAL_LOAD(huge.string(),
                      "Invalid num_switches for webhook 'huge': 9223372036854775807 switches do "
                      "not fit in memory\n");
    // With two switches the valid indexes are 0 and 1, so 2 is the first one refused.
    auto momentary =
        dir.write("momentary.yaml", "- {name: m, num_switches: 2, momentary_switches: [0, 2]}\n");
    EXPECT_FATAL_LOAD(momentary.string(),
                      "Invalid momentary switch for webhook 'm': 2 is not below num_switches 2\n");
}

TEST_F(LoadWebhooksFatal, APeekKeyEqualToTheSecretKeyEndsStartUpNamingTheHookOnly) {
    // The hook with two different keys passes, and the message identifies the other by name
    // without showing the key they share.
    auto same =
        dir.write("same.yaml",
                  "- {name: fine, path: a, secret_key: k1, peek_key: p1}\n"
                  "- {name: both, path: b, secret_key: hidden-both, peek_key: hidden-both}\n");
    EXPECT_FATAL_LOAD(same.string(),
                      "Invalid peek_key for webhook 'both': it equals the secret_key\n");
}

TEST(PeekKeyProblem, OnlyANonEmptyPeekKeyEqualToTheSecretKeyIsRefused) {
    struct row {
        std::string secret, peek;
        bool refused;
    };
    // Equality alone is not enough, since two empty keys are accepted. The comparison is exact: a
    // difference in case or a trailing space makes the keys distinct.
    const std::vector<row> rows = {
        {"Zq9", "Zq9", true}, {"Zq9", "", false},    {"", "", false},
        {"", "Zq9", false},   {"Zq9", "ZQ9", false}, {"Zq9", "Zq9 ", false},
    };
    for (const row& r : rows) {
        webhook hook;
        hook.Name = "h";
        hook.SecretKey = r.secret;
        hook.PeekKey = r.peek;
        const std::string problem = corvane::peekKeyProblem({hook});
        EXPECT_EQ(!problem.empty(), r.refused) << r.secret << "/" << r.peek;
        // The key text occurs neither in the hook's name nor in the wording of the message, so
        // finding it would mean that a key was written out.
        EXPECT_EQ(problem.find("Zq9"), std::string::npos) << problem;
    }
}

}  // namespace
