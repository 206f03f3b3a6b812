// The state record: restoring, appending, compacting, cut and damaged files, a full disk.
#include "service/states/state_record.hpp"

#include "service/states/switch_bank.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"

namespace {

using corvane::state_record;
// A hook as the record knows it: its bank.
using hook_ref = std::shared_ptr<corvane::switch_bank>;
using corvane::testing::readFile;
using corvane::testing::temp_dir;
using values = std::vector<std::int64_t>;
using elements = std::vector<std::optional<std::int64_t>>;

// Banks of these paths and sizes, switch 0 momentary where there is one.
std::vector<hook_ref> makeHooks(const std::vector<std::pair<std::string, std::size_t>>& shape) {
    std::vector<hook_ref> hooks;
    for (const auto& [path, switches] : shape) {
        hooks.push_back(
            corvane::switch_bank::make(path, switches, switches > 0 ? values{0} : values{}));
    }
    return hooks;
}

values valuesOf(const hook_ref& hook) {
    values copy;
    hook->copyValues(copy);
    return copy;
}

// The flusher is kept out of the way unless a test wants it; one log per generation unless the
// test is about shards.
corvane::state_record_options quiet(std::size_t shards = 1) {
    return {std::chrono::hours(1), 0, shards};
}

// Opens the record and has the banks record to it, as the service does.
corvane::state_record_handle open(const std::filesystem::path& dir, std::vector<hook_ref>& hooks,
                                  const corvane::state_record_options& options = quiet()) {
    corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks, options);
    EXPECT_EQ(opened.failure, "");
    for (const hook_ref& hook : hooks) hook->recordTo(opened.record.get());
    return std::move(opened.record);
}

std::string openFailure(const std::filesystem::path& dir,
                        const std::vector<std::pair<std::string, std::size_t>>& shape,
                        std::size_t shards = 1) {
    std::vector<hook_ref> hooks = makeHooks(shape);
    corvane::state_record_opened opened =
        corvane::openStateRecord(dir.string(), hooks, quiet(shards));
    EXPECT_EQ(opened.record, nullptr);
    return opened.failure;
}

// What a POST does: the bank records, then stores only what was recorded.
// (`record` is the one the bank was given when the record opened.)
std::error_code post([[maybe_unused]] state_record& record, hook_ref& hook, const elements& body) {
    return hook->store(body);
}

// Each hook's states after opening `dir` with hooks of this shape.
std::vector<values> restored(const std::filesystem::path& dir,
                             const std::vector<std::pair<std::string, std::size_t>>& shape,
                             std::size_t shards = 1) {
    std::vector<hook_ref> hooks = makeHooks(shape);
    corvane::state_record_handle record = open(dir, hooks, quiet(shards));
    std::vector<values> states;
    for (const hook_ref& hook : hooks) states.push_back(valuesOf(hook));
    return states;
}

void overwrite(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(StateRecord, RestoresStoredZeroedAndAssignedStatesByPath) {
    temp_dir dir;
    {
        std::vector<hook_ref> hooks = makeHooks({{"/a", 3}, {"/b", 2}});
        corvane::state_record_handle record = open(dir.path, hooks);
        ASSERT_FALSE(post(*record, hooks[0], {1, 2, 3}));
        ASSERT_FALSE(post(*record, hooks[1], {std::nullopt, -7}));
        const values momentary = {1};
        ASSERT_FALSE(corvane::recordZeroed(*record, "/a", momentary));
        const std::vector<corvane::state_assignment> putBack = {{2, 9}};
        ASSERT_FALSE(corvane::recordAssigned(*record, "/a", putBack));
    }
    // Order of hooks and their names and keys do not matter: the path does.
    EXPECT_EQ(restored(dir.path, {{"/b", 2}, {"/a", 3}}),
              (std::vector<values>{{0, -7}, {1, 0, 9}}));
    for (const auto& file : std::filesystem::directory_iterator(dir.path)) {
        const std::string bytes = readFile(file.path());
        EXPECT_EQ(bytes.find("key of"), std::string::npos) << file.path();
        EXPECT_EQ(bytes.find("name of"), std::string::npos) << file.path();
    }
}

TEST(StateRecord, ChangedSwitchCountsDropOrAddPositions) {
    struct count_change {
        bool compacted;
        std::size_t switches;
        values expected;
    };
    const std::vector<count_change> cases = {
        {false, 2, {1, 2}}, {false, 5, {1, 2, 3, 0, 0}}, {false, 0, {}},
        {true, 2, {1, 2}},  {true, 5, {1, 2, 3, 0, 0}},  {true, 0, {}},
    };
    for (const count_change& c : cases) {
        temp_dir dir;
        {
            std::vector<hook_ref> hooks = makeHooks({{"/a", 3}});
            corvane::state_record_handle record = open(dir.path, hooks);
            ASSERT_FALSE(post(*record, hooks[0], {1, 2, 3}));
            if (c.compacted) {
                ASSERT_EQ(corvane::compactStateRecord(*record), "");
            }
        }
        EXPECT_EQ(restored(dir.path, {{"/a", c.switches}}), std::vector<values>{c.expected})
            << c.compacted << " " << c.switches;
        // Opening with other counts changes no file: the first shape reads back as it was.
        EXPECT_EQ(restored(dir.path, {{"/a", 3}}), (std::vector<values>{{1, 2, 3}}))
            << c.compacted << " " << c.switches;
    }
}

TEST(StateRecord, HookGoneFromTheDefinitionsIsForgottenAtCompaction) {
    for (const bool compact : {false, true}) {
        temp_dir dir;
        {
            std::vector<hook_ref> hooks = makeHooks({{"/stays", 1}, {"/goes", 1}});
            corvane::state_record_handle record = open(dir.path, hooks);
            ASSERT_FALSE(post(*record, hooks[0], {4}));
            ASSERT_FALSE(post(*record, hooks[1], {5}));
        }
        {
            std::vector<hook_ref> hooks = makeHooks({{"/stays", 1}});
            corvane::state_record_handle record = open(dir.path, hooks);
            EXPECT_EQ(valuesOf(hooks[0]), values{4});
            if (compact) {
                ASSERT_EQ(corvane::compactStateRecord(*record), "");
            }
        }
        const values goes = compact ? values{0} : values{5};
        EXPECT_EQ(restored(dir.path, {{"/stays", 1}, {"/goes", 1}}),
                  (std::vector<values>{{4}, goes}))
            << compact;
    }
}

TEST(StateRecord, CompactionLeavesOneSnapshotAndOneLogAndKeepsAppending) {
    temp_dir dir;
    {
        std::vector<hook_ref> hooks = makeHooks({{"/a", 2}});
        corvane::state_record_handle record = open(dir.path, hooks);
        for (int round = 1; round <= 3; ++round) {
            ASSERT_FALSE(post(*record, hooks[0], {round}));
            ASSERT_EQ(corvane::compactStateRecord(*record), "");
            ASSERT_FALSE(post(*record, hooks[0], {std::nullopt, round}));
        }
    }
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(dir.path)) {
        names.push_back(file.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"lock", "states.4.0.log", "states.snapshot"}));
    EXPECT_EQ(restored(dir.path, {{"/a", 2}}), (std::vector<values>{{3, 3}}));
}

// A log of `count` changes of "/a" to {i, i, i}; returns where each entry ends.
std::vector<std::size_t> writeLog(const std::filesystem::path& dir, int count) {
    std::vector<std::size_t> ends;
    std::vector<hook_ref> hooks = makeHooks({{"/a", 3}});
    corvane::state_record_handle record = open(dir, hooks);
    const std::filesystem::path log = dir / "states.1.0.log";
    ends.push_back(std::filesystem::file_size(log));
    for (int i = 1; i <= count; ++i) {
        EXPECT_FALSE(post(*record, hooks[0], {i, i, i}));
        ends.push_back(std::filesystem::file_size(log));
    }
    return ends;
}

TEST(StateRecord, LogCutAtAnyOffsetOfItsLastEntriesRestoresAPrefixAndAppendsAfterIt) {
    temp_dir source;
    const std::vector<std::size_t> ends = writeLog(source.path, 5);
    const std::string whole = readFile(source.path / "states.1.0.log");
    ASSERT_EQ(whole.size(), ends.back());
    for (std::size_t cut = ends[2]; cut <= whole.size(); ++cut) {
        temp_dir dir;
        overwrite(dir.path / "states.1.0.log", whole.substr(0, cut));
        std::int64_t kept = 0;
        while (kept + 1 < static_cast<std::int64_t>(ends.size()) && ends[kept + 1] <= cut) ++kept;
        EXPECT_EQ(restored(dir.path, {{"/a", 3}}), (std::vector<values>{{kept, kept, kept}}))
            << cut;
        {
            std::vector<hook_ref> hooks = makeHooks({{"/a", 3}});
            corvane::state_record_handle record = open(dir.path, hooks);
            ASSERT_FALSE(post(*record, hooks[0], {std::nullopt, 100}));
        }
        EXPECT_EQ(restored(dir.path, {{"/a", 3}}), (std::vector<values>{{kept, 100, kept}})) << cut;
    }
}

TEST(StateRecord, DamagedOrForeignFilesRefuseToOpenNamingFileAndReason) {
    struct damage {
        const char* file;
        std::size_t offset;  // from the start; past the header is an entry's byte
        char byte;
        std::string reason;
    };
    const std::vector<damage> cases = {
        {"states.2.0.log", 48, 'x', "states.2.0.log: checksum mismatch at byte 32"},
        {"states.2.0.log", 8, 9, "states.2.0.log: format version 9, this build reads version 1"},
        {"states.2.0.log", 1, 'x', "states.2.0.log: not a state record (bad magic)"},
        {"states.snapshot", 40, 'x', "states.snapshot: checksum mismatch at byte 32"},
        {"states.snapshot", 8, 0, "states.snapshot: format version 0, this build reads version 1"},
    };
    for (const damage& c : cases) {
        temp_dir dir;
        {
            std::vector<hook_ref> hooks = makeHooks({{"/a", 3}, {"/b", 1}});
            corvane::state_record_handle record = open(dir.path, hooks);
            ASSERT_FALSE(post(*record, hooks[0], {1, 2, 3}));
            ASSERT_EQ(corvane::compactStateRecord(*record), "");
            ASSERT_FALSE(post(*record, hooks[0], {4, 5, 6}));
            ASSERT_FALSE(post(*record, hooks[1], {7}));
        }
        const std::filesystem::path file = dir.path / c.file;
        std::string bytes = readFile(file);
        ASSERT_GT(bytes.size(), c.offset);
        bytes[c.offset] = c.byte;
        overwrite(file, bytes);
        EXPECT_EQ(openFailure(dir.path, {{"/a", 3}, {"/b", 1}}),
                  "state record " + dir.path.string() + "/" + c.reason);
    }
}

TEST(StateRecord, MissingLogAndUnusableDirectoryRefuseToOpen) {
    temp_dir dir;
    {
        std::vector<hook_ref> hooks = makeHooks({{"/a", 1}});
        corvane::state_record_handle record = open(dir.path, hooks);
        ASSERT_EQ(corvane::compactStateRecord(*record), "");
    }
    std::filesystem::remove(dir.path / "states.2.0.log");
    EXPECT_EQ(openFailure(dir.path, {{"/a", 1}}),
              "state record " + dir.path.string() + "/states.2.0.log: missing");
    std::filesystem::remove(dir.path / "states.snapshot");
    overwrite(dir.path / "states.2.0.log", "");
    EXPECT_EQ(openFailure(dir.path, {{"/a", 1}}),
              "state record " + dir.path.string() + "/states.snapshot: missing");

    const std::filesystem::path file = dir.write("plain", "not a directory");
    EXPECT_EQ(openFailure(file, {{"/a", 1}}),
              "state record " + file.string() + ": cannot open: Not a directory");
}

TEST(StateRecord, GenerationWithoutAShardIsRefusedUnlessItIsTheLastAndEmpty) {
    temp_dir dir;
    {
        std::vector<hook_ref> hooks = makeHooks({{"/a", 1}, {"/b", 1}, {"/c", 1}});
        corvane::state_record_handle record = open(dir.path, hooks, quiet(2));
        for (hook_ref& hook : hooks) ASSERT_FALSE(post(*record, hook, {8}));
    }
    const std::vector<std::pair<std::string, std::size_t>> shape = {
        {"/a", 1}, {"/b", 1}, {"/c", 1}};
    // Generation 2 is made by this open and gets no entry: as if a crash cut its making short.
    EXPECT_EQ(restored(dir.path, shape, 2), (std::vector<values>{{8}, {8}, {8}}));
    ASSERT_TRUE(std::filesystem::remove(dir.path / "states.2.1.log"));
    EXPECT_EQ(restored(dir.path, shape, 2), (std::vector<values>{{8}, {8}, {8}}));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "states.2.0.log"));
    std::filesystem::remove(dir.path / "states.1.1.log");
    EXPECT_EQ(openFailure(dir.path, shape, 2),
              "state record " + dir.path.string() + "/states.1.1.log: missing");
}

TEST(StateRecord, GenerationsOfEarlierRunsAreCompactedInTheBackground) {
    temp_dir dir;
    {
        std::vector<hook_ref> hooks = makeHooks({{"/a", 2}});
        corvane::state_record_handle record = open(dir.path, hooks);
        ASSERT_FALSE(post(*record, hooks[0], {1, 2}));
    }
    std::vector<hook_ref> hooks = makeHooks({{"/a", 2}});
    corvane::state_record_handle record =
        open(dir.path, hooks, {std::chrono::milliseconds(5), 0, 1});
    // Polled with a generous bound: the flusher's first rounds compact the earlier generation.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::filesystem::exists(dir.path / "states.1.0.log") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path / "states.1.0.log"));
    record.reset();
    EXPECT_TRUE(std::filesystem::exists(dir.path / "states.snapshot"));
    EXPECT_EQ(restored(dir.path, {{"/a", 2}}), (std::vector<values>{{1, 2}}));
}

TEST(StateRecord, SecondOpenOfTheSameDirectoryIsRefused) {
    temp_dir dir;
    std::vector<hook_ref> hooks = makeHooks({{"/a", 1}});
    corvane::state_record_handle first = open(dir.path, hooks);
    EXPECT_EQ(openFailure(dir.path, {{"/a", 1}}),
              "state record " + dir.path.string() + "/lock: in use by another process");
}

TEST(StateRecordConcurrency, CompactionRacingAppendsFromSeveralThreadsLosesNothing) {
    temp_dir dir;
    const std::vector<std::pair<std::string, std::size_t>> shape = {
        {"/h0", 3}, {"/h1", 3}, {"/h2", 3}};
    std::vector<hook_ref> hooks = makeHooks(shape);
    // A tiny threshold and interval: the flusher compacts too, beside the explicit compactions.
    corvane::state_record_handle record =
        open(dir.path, hooks, {std::chrono::milliseconds(1), 2048, 2});
    constexpr int rounds = 3000;
    std::atomic<int> running{4};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Two threads share /h0, so one hook's lock orders writers of different threads.
        writers.emplace_back([&, t] {
            hook_ref& hook = hooks[t % 3];
            for (int i = 1; i <= rounds; ++i) {
                if (post(*record, hook, {i, std::nullopt, t * rounds + i})) ++failures;
                if (i % 7 == 0) {
                    // A GET takes switch 0, and its answer is delivered.
                    std::string body;
                    corvane::bank_read got = hook->read(body);
                    if (got.recordError) ++failures;
                    if (got.take)
                        corvane::switch_bank::settle(std::move(*got.take),
                                                     corvane::delivery::acknowledged);
                }
            }
            --running;
        });
    }
    int compactions = 0;
    while (running.load() > 0) {
        EXPECT_EQ(corvane::compactStateRecord(*record), "");
        ++compactions;
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(compactions, 0);
    std::vector<values> inMemory;
    for (const hook_ref& hook : hooks) inMemory.push_back(valuesOf(hook));
    record.reset();
    EXPECT_EQ(restored(dir.path, shape), inMemory);
}

// Runs `child` in a forked process and returns what it wrote to the pipe it is given.
std::string inChild(void (*child)(int out, const std::filesystem::path&),
                    const std::filesystem::path& dir) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[0]);
        child(pipeEnds[1], dir);
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
}

// Appends until the file size limit refuses; reports the last acknowledged value and the errors.
void appendUntilFull(int out, const std::filesystem::path& dir) {
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<hook_ref> hooks = makeHooks({{"/a", 3}});
    corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks, quiet());
    if (!opened.record) _exit(3);
    hooks[0]->recordTo(opened.record.get());
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::int64_t acknowledged = 0;
    std::error_code error;
    for (std::int64_t i = 1; i < 1000 && !error; ++i) {
        error = post(*opened.record, hooks[0], {i, i, i});
        if (!error) acknowledged = i;
    }
    const std::error_code again = post(*opened.record, hooks[0], {-1, -1, -1});
    const std::string report = std::to_string(acknowledged) + " " + std::to_string(error.value()) +
                               " " + std::to_string(again.value()) + " " +
                               std::to_string(valuesOf(hooks[0])[0]);
    if (write(out, report.data(), report.size()) < 0) _exit(4);
}

TEST(StateRecord, FullFileLimitFailsTheAppendAndKeepsEverythingAcknowledged) {
    temp_dir dir;
    const std::string report = inChild(appendUntilFull, dir.path);
    std::int64_t acknowledged = 0;
    int error = 0, again = 0;
    std::int64_t inMemory = 0;
    ASSERT_EQ(
        std::sscanf(report.c_str(), "%ld %d %d %ld", &acknowledged, &error, &again, &inMemory), 4)
        << report;
    EXPECT_GT(acknowledged, 10);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(again, EFBIG);
    EXPECT_EQ(inMemory, acknowledged);
    EXPECT_EQ(restored(dir.path, {{"/a", 3}}),
              (std::vector<values>{{acknowledged, acknowledged, acknowledged}}));
}

TEST(StateRecord, RecordWrittenWithOneLogCountReadsTheSameWithAnother) {
    temp_dir dir;
    const std::vector<std::pair<std::string, std::size_t>> shape = {
        {"/a", 2}, {"/b", 2}, {"/c", 2}, {"/d", 2}};
    // Generation 1 with three logs, generation 2 with one: a run on another CPU set, never
    // compacted in between.
    for (const std::size_t shards : {std::size_t{3}, std::size_t{1}}) {
        std::vector<hook_ref> hooks = makeHooks(shape);
        corvane::state_record_handle record = open(dir.path, hooks, quiet(shards));
        for (std::size_t i = 0; i < hooks.size(); ++i) {
            const auto value = static_cast<std::int64_t>(i + 1 + 10 * shards);
            ASSERT_FALSE(
                post(*record, hooks[i],
                     shards == 3 ? elements{value, value} : elements{std::nullopt, value}));
        }
    }
    const std::vector<values> expected = {{31, 11}, {32, 12}, {33, 13}, {34, 14}};
    for (const std::size_t shards : {std::size_t{5}, std::size_t{1}, std::size_t{16}}) {
        EXPECT_EQ(restored(dir.path, shape, shards), expected) << shards << " logs";
    }
    {
        std::vector<hook_ref> hooks = makeHooks(shape);
        corvane::state_record_handle record = open(dir.path, hooks, quiet(2));
        ASSERT_EQ(corvane::compactStateRecord(*record), "");
    }
    EXPECT_EQ(restored(dir.path, shape, 7), expected);
}

TEST(StateRecord, DirectoryThatCannotBeCreatedSaysSo) {
    temp_dir dir;
    const std::filesystem::path deep = dir.path / "absent" / "states";
    EXPECT_EQ(openFailure(deep, {{"/a", 1}}),
              "state record " + deep.string() + ": cannot create: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "absent"));
    // One level is made, mode 0700.
    const std::filesystem::path fresh = dir.path / "states";
    EXPECT_EQ(restored(fresh, {{"/a", 1}}), (std::vector<values>{{0}}));
    EXPECT_EQ(std::filesystem::status(fresh).permissions(), std::filesystem::perms::owner_all);
}

}  // namespace
