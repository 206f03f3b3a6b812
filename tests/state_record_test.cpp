// The state record: restoring, appending, compacting, cut and damaged files, a full disk.
#include "service/states/record/state_record.hpp"

#include "service/states/record/record_format.hpp"
#include "service/states/switch_bank.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/bank_decided.hpp"
#include "tests/support/clock_second.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::awaitSecondAfter;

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
    return {std::chrono::hours(1), 0, shards, {}, {}};
}

// Opens the record, which the banks then have as their store, as the service does.
corvane::state_record_handle open(const std::filesystem::path& dir, std::vector<hook_ref>& hooks,
                                  const corvane::state_record_options& options = quiet()) {
    corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks, options);
    EXPECT_EQ(opened.failure, "");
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
    return corvane::testing::storeDecided(*hook, body);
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

std::string inChild(const std::function<void(int out)>& child);

TEST(StateRecord, ChangedSwitchCountsDropOrAddPositionsAndDroppedOnesStayDroppedAcrossACrash) {
    struct count_change {
        bool compacted;
        std::size_t switches;
        values expected;
        values regrown;  // back at 3 switches
    };
    const std::vector<count_change> cases = {
        {false, 2, {1, 2}, {1, 2, 0}},
        {false, 5, {1, 2, 3, 0, 0}, {1, 2, 3}},
        {false, 0, {}, {0, 0, 0}},
        {true, 2, {1, 2}, {1, 2, 0}},
        {true, 5, {1, 2, 3, 0, 0}, {1, 2, 3}},
        {true, 0, {}, {0, 0, 0}},
    };
    for (const count_change& c : cases) {
        SCOPED_TRACE(std::to_string(c.compacted) + " " + std::to_string(c.switches));
        temp_dir dir;
        {
            std::vector<hook_ref> hooks = makeHooks({{"/a", 3}});
            corvane::state_record_handle record = open(dir.path, hooks);
            ASSERT_FALSE(post(*record, hooks[0], {1, 2, 3}));
            if (c.compacted) {
                ASSERT_EQ(corvane::compactStateRecord(*record), "");
            }
        }
        // Opened with the other count and ended at once, without a compaction, as by kill -9.
        const std::string opened = inChild([&](int out) {
            std::vector<hook_ref> hooks = makeHooks({{"/a", c.switches}});
            corvane::state_record_opened record =
                corvane::openStateRecord(dir.path.string(), hooks, quiet());
            std::string text = record.failure;
            for (const std::int64_t value : valuesOf(hooks[0])) {
                text += std::to_string(value) + ",";
            }
            if (write(out, text.data(), text.size()) < 0) _exit(4);
            _exit(0);
        });
        std::string expected;
        for (const std::int64_t value : c.expected) expected += std::to_string(value) + ",";
        EXPECT_EQ(opened, expected);
        EXPECT_EQ(restored(dir.path, {{"/a", 3}}), std::vector<values>{c.regrown});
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

TEST(StateRecord, LogCutOrZeroedFromAnyOffsetOfItsLastEntriesRestoresAPrefixAndAppendsAfterIt) {
    temp_dir source;
    const std::vector<std::size_t> ends = writeLog(source.path, 5);
    const std::string whole = readFile(source.path / "states.1.0.log");
    ASSERT_EQ(whole.size(), ends.back());
    for (const bool zeroed : {false, true}) {
        for (std::size_t at = ends[2]; at <= whole.size(); ++at) {
            SCOPED_TRACE((zeroed ? "zeros from " : "cut at ") + std::to_string(at));
            // Zeros over bytes that were zero change nothing: the prefix ends at the first
            // byte the zeros changed.
            std::size_t kept_end = at;
            std::string bytes = whole.substr(0, at);
            if (zeroed) {
                bytes.append(whole.size() - at, '\0');
                while (kept_end < whole.size() && whole[kept_end] == '\0') ++kept_end;
            }
            temp_dir dir;
            overwrite(dir.path / "states.1.0.log", bytes);
            std::int64_t kept = 0;
            while (kept + 1 < static_cast<std::int64_t>(ends.size()) &&
                   ends[kept + 1] <= kept_end) {
                ++kept;
            }
            EXPECT_EQ(restored(dir.path, {{"/a", 3}}), (std::vector<values>{{kept, kept, kept}}));
            {
                std::vector<hook_ref> hooks = makeHooks({{"/a", 3}});
                corvane::state_record_handle record = open(dir.path, hooks);
                ASSERT_FALSE(post(*record, hooks[0], {std::nullopt, 100}));
            }
            EXPECT_EQ(restored(dir.path, {{"/a", 3}}), (std::vector<values>{{kept, 100, kept}}));
        }
    }
}

TEST(StateRecord, AFlippedBitInTheLengthOfAnyEntryButTheLastRefusesToOpen) {
    temp_dir source;
    const std::vector<std::size_t> ends = writeLog(source.path, 20);
    const std::string whole = readFile(source.path / "states.1.0.log");
    for (std::size_t entry = 0; entry + 1 < 20; ++entry) {
        for (std::size_t bit = 0; bit < 32; ++bit) {
            std::string bytes = whole;
            bytes[ends[entry] + bit / 8] ^= static_cast<char>(1 << (bit % 8));
            temp_dir dir;
            overwrite(dir.path / "states.1.0.log", bytes);
            EXPECT_EQ(openFailure(dir.path, {{"/a", 3}}),
                      "state record " + dir.path.string() +
                          "/states.1.0.log: entry length fails its check at byte " +
                          std::to_string(ends[entry]))
                << "entry " << entry << " bit " << bit;
        }
    }
}

// Rewrites a file of the record as an older version wrote it: the same header but for its
// version, no changedAt entries (version 3's), a snapshot's end counting the entries kept, and
// in version 1 each entry framed by its length and one checksum over the length and the payload.
void rewriteAsVersion(const std::filesystem::path& file, std::uint32_t version) {
    const std::string bytes = readFile(file);
    std::string old = bytes.substr(0, corvane::stateHeaderSize);
    old[8] = static_cast<char>(version);
    const std::uint32_t headerCrc = corvane::crc32c(std::string_view(old).substr(0, 28));
    for (int i = 0; i < 4; ++i) old[28 + i] = static_cast<char>(headerCrc >> (8 * i));
    std::string_view rest = std::string_view(bytes).substr(corvane::stateHeaderSize);
    std::uint64_t kept = 0;
    while (!rest.empty()) {
        const corvane::decoded_entry decoded = corvane::decodeEntry(rest);
        ASSERT_EQ(decoded.outcome, corvane::entry_outcome::whole) << file;
        std::string entry(rest.substr(0, decoded.size));
        rest.remove_prefix(decoded.size);
        if (decoded.entry.kind == corvane::state_entry_kind::changedAt) continue;
        if (decoded.entry.kind == corvane::state_entry_kind::end) {
            entry.clear();
            corvane::encodeEnd(entry, kept);
        }
        ++kept;
        if (version > 1) {
            old += entry;
            continue;
        }
        const std::string_view payload = std::string_view(entry).substr(12);
        const std::string length = entry.substr(0, 4);
        const std::uint32_t crc = corvane::crc32c(payload, corvane::crc32c(length));
        old += length;
        for (int i = 0; i < 4; ++i) old.push_back(static_cast<char>(crc >> (8 * i)));
        old += payload;
    }
    overwrite(file, old);
}

// The time of the bank's last change, as its reads give it.
std::int64_t changedAtOf(const hook_ref& hook) {
    std::string unused;
    return corvane::testing::readDecided(*hook, unused, corvane::read_mode::head).changedAt;
}

// Versions 1 and 2 hold no times: their hooks read as changed at the start, until they change.
TEST(StateRecord, ARecordOfAnOlderFormatVersionIsReadAndRewrittenInTheCurrentOne) {
    for (const std::uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        temp_dir dir;
        const std::vector<std::pair<std::string, std::size_t>> shape = {{"/a", 3}, {"/b", 1}};
        std::int64_t changed = 0;
        {
            std::vector<hook_ref> hooks = makeHooks(shape);
            corvane::state_record_handle record = open(dir.path, hooks);
            ASSERT_FALSE(post(*record, hooks[0], {1, 2, 3}));
            ASSERT_EQ(corvane::compactStateRecord(*record), "");
            ASSERT_FALSE(post(*record, hooks[0], {std::nullopt, 5}));
            ASSERT_FALSE(post(*record, hooks[1], {-7}));
            changed = changedAtOf(hooks[1]);
        }
        for (const char* name : {"states.snapshot", "states.2.0.log"}) {
            rewriteAsVersion(dir.path / name, version);
        }
        awaitSecondAfter(changed);
        {
            const std::int64_t opened = std::time(nullptr);
            std::vector<hook_ref> hooks = makeHooks(shape);
            corvane::state_record_handle record = open(dir.path, hooks);
            EXPECT_EQ(valuesOf(hooks[0]), (values{1, 5, 3}));
            EXPECT_EQ(valuesOf(hooks[1]), values{-7});
            EXPECT_GE(changedAtOf(hooks[1]), opened);
            ASSERT_EQ(corvane::compactStateRecord(*record), "");
        }
        for (const auto& file : std::filesystem::directory_iterator(dir.path)) {
            if (file.path().filename() == "lock") continue;
            EXPECT_EQ(readFile(file.path())[8], corvane::stateRecordVersion) << file.path();
        }
        EXPECT_EQ(restored(dir.path, shape), (std::vector<values>{{1, 5, 3}, {-7}}));
    }
}

// The time of each hook's last change is recorded with its values: read back from the logs and
// from a snapshot, whatever the clock says at the next start.
TEST(StateRecord, TheTimeOfEachHooksLastChangeIsReadBackWithItsValues) {
    temp_dir dir;
    const std::vector<std::pair<std::string, std::size_t>> shape = {
        {"/a", 2}, {"/b", 1}, {"/c", 1}};
    std::vector<std::int64_t> times(3);
    {
        std::vector<hook_ref> hooks = makeHooks(shape);
        corvane::state_record_handle record = open(dir.path, hooks);
        ASSERT_FALSE(post(*record, hooks[0], {0, 1}));
        times[0] = changedAtOf(hooks[0]);
        awaitSecondAfter(times[0]);
        ASSERT_FALSE(post(*record, hooks[1], {2}));
        // Two changes in one second: the second needs no time of its own.
        ASSERT_FALSE(post(*record, hooks[1], {3}));
        times[1] = changedAtOf(hooks[1]);
        times[2] = changedAtOf(hooks[2]);  // never changed: the bank's start
        ASSERT_EQ(corvane::compactStateRecord(*record), "");
        awaitSecondAfter(times[1]);
        // A take and a give-back are changes too, in the log after the snapshot.
        std::string body;
        corvane::bank_read taken = corvane::testing::readDecided(*hooks[0], body);
        ASSERT_FALSE(taken.take);  // switch 0 holds 0: nothing taken, nothing changed
        ASSERT_FALSE(post(*record, hooks[0], {9}));
        corvane::bank_read take = corvane::testing::readDecided(*hooks[0], body);
        ASSERT_TRUE(take.take);
        EXPECT_FALSE(
            corvane::switch_bank::settle(std::move(*take.take), corvane::delivery::failed));
        times[0] = changedAtOf(hooks[0]);
        EXPECT_GT(times[0], times[1]);
    }
    awaitSecondAfter(times[0]);
    std::vector<hook_ref> hooks = makeHooks(shape);
    corvane::state_record_handle record = open(dir.path, hooks);
    EXPECT_EQ(valuesOf(hooks[0]), (values{9, 1}));
    for (std::size_t i = 0; i < hooks.size(); ++i) EXPECT_EQ(changedAtOf(hooks[i]), times[i]) << i;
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
        {"states.2.0.log", 8, 9,
         "states.2.0.log: format version 9, this build reads versions 1 to 3"},
        {"states.2.0.log", 1, 'x', "states.2.0.log: not a state record (bad magic)"},
        {"states.snapshot", 40, 'x', "states.snapshot: checksum mismatch at byte 32"},
        {"states.snapshot", 8, 0,
         "states.snapshot: format version 0, this build reads versions 1 to 3"},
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
    // The incomplete generation is dropped and made again, whole, under its own number.
    EXPECT_TRUE(std::filesystem::exists(dir.path / "states.2.0.log"));
    EXPECT_TRUE(std::filesystem::exists(dir.path / "states.2.1.log"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "states.3.0.log"));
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
        open(dir.path, hooks, {std::chrono::milliseconds(5), 0, 1, {}, {}});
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
        open(dir.path, hooks, {std::chrono::milliseconds(1), 2048, 2, {}, {}});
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
                    corvane::bank_read got = corvane::testing::readDecided(*hook, body);
                    if (got.error) ++failures;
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
std::string inChild(const std::function<void(int out)>& child) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[0]);
        child(pipeEnds[1]);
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
    const std::string report = inChild([&](int out) { appendUntilFull(out, dir.path); });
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

// Queues changes of two hooks, a take behind them and a give-back, then has one write of them
// all fail partway (the file size limit lets the first entry in): every change of the batch is
// refused, none is made in memory but the give-back, and the bytes written are cut back off.
// The process ends as a kill would end it, before the compaction that the failure asks for.
void failOneBatch(int out, const std::filesystem::path& dir) {
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<hook_ref> hooks = makeHooks({{"/a", 3}, {"/b", 2}});
    corvane::state_record_options options = quiet();
    options.onStep = [](std::string_view step) {
        while (step == "compaction-started") pause();
    };
    corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks, options);
    if (!opened.record) _exit(3);
    state_record& record = *opened.record;
    std::string report;
    const auto note = [&](const std::string& line) { report += line + "\n"; };
    // Acknowledged: /a [5,6,7], /b [1,2]; then a take of /a's 5 whose delivery fails later.
    if (corvane::testing::storeDecided(*hooks[0], elements{5, 6, 7}) ||
        corvane::testing::storeDecided(*hooks[1], elements{1, 2}))
        _exit(5);
    std::string takenBody;
    corvane::bank_read taken = corvane::testing::readDecided(*hooks[0], takenBody);
    if (!taken.take || takenBody != "[5,6,7]\n") _exit(6);
    const std::filesystem::path log = dir / "states.1.0.log";
    const auto sizeBefore = std::filesystem::file_size(log);
    const rlimit limit{sizeBefore + 70, sizeBefore + 70};
    setrlimit(RLIMIT_FSIZE, &limit);

    // Not into the taken switch: a store there would stand over the value given back.
    // Submitted and left undecided: nothing awaits them.
    const corvane::bank_change first = hooks[0]->store(elements{std::nullopt, 8, 8});
    const corvane::bank_change second = hooks[1]->store(elements{9, 9});
    std::string body;
    corvane::bank_read behind = hooks[0]->read(body);
    if (first.error || second.error || !first.pending || !second.pending) _exit(7);
    if (!behind.pending.deferred || !behind.pending.ticket) _exit(8);
    // The give-back waits for its own write, the whole queue with it.
    const std::error_code givenBack =
        corvane::switch_bank::settle(std::move(*taken.take), corvane::delivery::failed);
    for (const corvane::record_ticket ticket :
         {first.pending, second.pending, behind.pending.ticket}) {
        const auto outcome = corvane::recordedOutcome(record, ticket);
        note(outcome ? std::to_string(outcome->value()) : "not written");
    }
    note(std::to_string(givenBack.value()));
    for (const hook_ref& hook : hooks) {
        std::string states;
        for (const std::int64_t value : valuesOf(hook)) states += std::to_string(value) + " ";
        note(states);
    }
    note(std::to_string(std::filesystem::file_size(log) - sizeBefore));
    // Refused at once now, until a compaction moves to fresh files.
    note(std::to_string(hooks[1]->store(elements{3}).error.value()));
    if (write(out, report.data(), report.size()) < 0) _exit(4);
    _exit(0);
}

TEST(StateRecord, AFailedWriteRefusesEveryChangeOfItsBatchAndChangesNothingButAGiveBack) {
    temp_dir dir;
    const std::string report = inChild([&](int out) { failOneBatch(out, dir.path); });
    const std::string efbig = std::to_string(EFBIG);
    EXPECT_EQ(report, efbig + "\n" + efbig + "\n" + efbig + "\n" + efbig + "\n" +
                          // The taken 5 is back in memory; nothing of the batch is.
                          "5 6 7 \n1 2 \n0\n" + efbig + "\n");
    // On disk: what was acknowledged, with /a's 5 taken (its give-back was not recorded).
    EXPECT_EQ(restored(dir.path, {{"/a", 3}, {"/b", 2}}), (std::vector<values>{{0, 6, 7}, {1, 2}}));
}

// Compactions while changes are queued and written from other threads, some of them started
// at the steps of the compaction itself: each change is in the snapshot or in the new
// generation, and the record read back equals memory.
TEST(StateRecordConcurrency, ACompactionBetweenBatchesLosesNoChangeWrittenOrQueued) {
    temp_dir dir;
    const std::vector<std::pair<std::string, std::size_t>> shape = {{"/a", 3}, {"/b", 3}};
    std::vector<hook_ref> hooks = makeHooks(shape);
    std::atomic<std::int64_t> next{1};
    std::vector<std::thread> racing;
    std::mutex racingLock;
    // Set once open: the steps of the open itself come before the banks record.
    std::atomic<state_record*> serving{nullptr};
    // A change queued on each hook, and its write made on a thread of its own.
    const auto queueAndFlush = [&] {
        const std::int64_t value = next++;
        for (const hook_ref& hook : hooks) {
            const corvane::bank_change change = hook->store(elements{value, value, value});
            EXPECT_FALSE(change.error);
        }
        const std::lock_guard guard(racingLock);
        racing.emplace_back([&] { corvane::flushQueued(*serving.load(), 0); });
    };
    corvane::state_record_options options = quiet();
    options.onStep = [&](std::string_view step) {
        if (serving && (step == "compaction-started" || step == "generation-made" ||
                        step == "compaction-published" || step == "snapshot-written"))
            queueAndFlush();
    };
    corvane::state_record_handle record = open(dir.path, hooks, options);
    serving = record.get();
    for (int round = 0; round < 20; ++round) {
        std::thread writer([&] {
            for (int i = 0; i < 50; ++i) queueAndFlush();
        });
        EXPECT_EQ(corvane::compactStateRecord(*record), "");
        writer.join();
        for (std::thread& thread : racing) thread.join();
        racing.clear();
    }
    // Nothing waits in a queue: each change queued had its write after it.
    std::vector<values> inMemory;
    for (const hook_ref& hook : hooks) inMemory.push_back(valuesOf(hook));
    EXPECT_EQ(inMemory[0], (values{next - 1, next - 1, next - 1}));
    // Read back from a copy taken now, as a crash would leave the files.
    temp_dir copy;
    for (const auto& file : std::filesystem::directory_iterator(dir.path)) {
        if (file.path().filename() != "lock")
            std::filesystem::copy(file.path(), copy.path / file.path().filename());
    }
    EXPECT_EQ(restored(copy.path, shape), inMemory);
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

namespace {

// A named step of making or dropping files, and which time it is reached in one process run.
struct crash_point {
    const char* step;
    int time;
};

// One process run on the record, ended without closing it as kill -9 ends one: it stores
// `first`, compacts, stores `first + 1`, compacts and stores `first + 2`, unless `crash` ends it
// earlier. Reports each acknowledged value, or why the record was refused.
std::string crashingRun(const std::filesystem::path& dir, std::int64_t first,
                        std::optional<crash_point> crash) {
    return inChild([&](int out) {
        const auto report = [out](const std::string& text) {
            if (write(out, text.data(), text.size()) < 0) _exit(4);
        };
        int times = 0;
        corvane::state_record_options options = quiet(2);
        options.onStep = [&](std::string_view step) {
            if (crash && step == crash->step && ++times == crash->time) _exit(0);
        };
        std::vector<hook_ref> hooks = makeHooks({{"/a", 1}, {"/b", 1}, {"/c", 1}});
        corvane::state_record_opened opened =
            corvane::openStateRecord(dir.string(), hooks, options);
        if (!opened.record) {
            report("refused: " + opened.failure);
            _exit(0);
        }
        for (std::int64_t value = first; value < first + 3; ++value) {
            if (value != first) corvane::compactStateRecord(*opened.record);
            for (hook_ref& hook : hooks) {
                if (post(*opened.record, hook, {value})) _exit(5);
            }
            report(" " + std::to_string(value));
        }
        _exit(0);
    });
}

// The last value a run's report acknowledged, or `before` when it acknowledged none.
std::int64_t lastAcknowledged(const std::string& report, std::int64_t before) {
    const std::size_t space = report.rfind(' ');
    return space == std::string::npos ? before : std::stoll(report.substr(space + 1));
}

TEST(StateRecord, TwoCrashesAtAnyStepOfMakingOrCompactingFilesLeaveARecordThatOpens) {
    // Each run makes a generation of two logs at start and twice more while compacting; the
    // first compaction of a run after another drops that run's logs and the run's before.
    std::vector<crash_point> points;
    for (const char* step : {"generation-file", "generation-renamed", "old-log-dropped"}) {
        for (int time = 1; time <= 5; ++time) points.push_back({step, time});
    }
    for (const char* step : {"generation-made", "compaction-published", "snapshot-written",
                             "snapshot-renamed", "incomplete-log-dropped"}) {
        for (int time = 1; time <= 2; ++time) points.push_back({step, time});
    }
    const std::vector<crash_point> seconds = {{"generation-renamed", 1},
                                              {"generation-made", 1},
                                              {"generation-renamed", 3},
                                              {"snapshot-written", 1},
                                              {"old-log-dropped", 1}};
    for (const crash_point& firstCrash : points) {
        for (const crash_point& secondCrash : seconds) {
            SCOPED_TRACE(std::string(firstCrash.step) + " " + std::to_string(firstCrash.time) +
                         ", then " + secondCrash.step + " " + std::to_string(secondCrash.time));
            temp_dir dir;
            std::int64_t acknowledged = lastAcknowledged(crashingRun(dir.path, 1, {}), 0);
            ASSERT_EQ(acknowledged, 3);
            for (const crash_point& crash : {firstCrash, secondCrash}) {
                const std::string report = crashingRun(dir.path, acknowledged + 1, crash);
                ASSERT_EQ(report.find("refused"), std::string::npos) << report;
                acknowledged = lastAcknowledged(report, acknowledged);
            }
            const std::string last = crashingRun(dir.path, acknowledged + 1, {});
            ASSERT_EQ(last.find("refused"), std::string::npos) << last;
            EXPECT_EQ(restored(dir.path, {{"/a", 1}, {"/b", 1}, {"/c", 1}}, 2),
                      (std::vector<values>(3, values{acknowledged + 3})));
        }
    }
}

}  // namespace

namespace {

// A disk whose every fdatasync of a log takes a while: records when each one starts, how many
// run at once, and holds each until `together` run at once or a generous deadline passes.
struct slow_disk {
    std::chrono::milliseconds delay{0};
    std::size_t together = 1;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t mostAtOnce = 0;
    std::vector<std::chrono::steady_clock::time_point> starts;

    int sync(int fd) {
        std::unique_lock<std::mutex> guard(lock);
        starts.push_back(std::chrono::steady_clock::now());
        mostAtOnce = std::max(mostAtOnce, ++running);
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return running >= together; });
        guard.unlock();
        std::this_thread::sleep_for(delay);
        const int result = fdatasync(fd);
        guard.lock();
        --running;
        return result;
    }
};

// Hooks enough that each of `shards` logs holds some.
std::vector<std::pair<std::string, std::size_t>> spreadHooks(std::size_t count) {
    std::vector<std::pair<std::string, std::size_t>> shape;
    for (std::size_t i = 0; i < count; ++i) shape.emplace_back("/h" + std::to_string(i), 1);
    return shape;
}

TEST(StateRecordConcurrency, LogsOfSeveralShardsAreSyncedAtTheSameTime) {
    constexpr std::size_t shards = 4;
    slow_disk disk;
    disk.together = shards;
    temp_dir dir;
    std::vector<hook_ref> hooks = makeHooks(spreadHooks(64));
    corvane::state_record_options options{std::chrono::milliseconds(100), 0, shards, {}, {}};
    options.syncLog = [&disk](int fd) { return disk.sync(fd); };
    corvane::state_record_handle record = open(dir.path, hooks, options);
    for (hook_ref& hook : hooks) ASSERT_FALSE(post(*record, hook, {7}));
    {
        // The syncs of the first round wait for each other: one after the other they never meet.
        std::unique_lock<std::mutex> guard(disk.lock);
        disk.changed.wait_for(guard, std::chrono::seconds(60), [&] {
            return disk.mostAtOnce >= shards || disk.starts.size() > shards;
        });
        EXPECT_EQ(disk.mostAtOnce, shards) << disk.starts.size() << " syncs started";
        disk.together = 1;
        disk.changed.notify_all();
    }
    record.reset();
    EXPECT_EQ(restored(dir.path, spreadHooks(64), shards), std::vector<values>(64, values{7}));
}

TEST(StateRecordConcurrency, ASyncSlowerThanTheIntervalDelaysTheNextOneOnlyUntilItEnds) {
    // Each sync takes twice the interval. Counted from the end of the one before, syncs would
    // start at least three intervals apart; counted from the start, two. A long interval leaves
    // a wide margin between the two for a loaded machine's scheduling delays.
    const auto interval = std::chrono::milliseconds(200);
    slow_disk disk;
    disk.delay = 2 * interval;
    temp_dir dir;
    std::vector<hook_ref> hooks = makeHooks({{"/a", 1}});
    corvane::state_record_options options{interval, 0, 1, {}, {}};
    options.syncLog = [&disk](int fd) { return disk.sync(fd); };
    corvane::state_record_handle record = open(dir.path, hooks, options);
    constexpr std::size_t syncs = 9;
    std::int64_t value = 0;
    while (true) {
        ASSERT_FALSE(post(*record, hooks[0], {++value}));
        // Changes at a steady pace keep the log dirty all along.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> guard(disk.lock);
        if (disk.starts.size() > syncs) break;
    }
    std::vector<std::chrono::steady_clock::duration> gaps;
    {
        std::lock_guard<std::mutex> guard(disk.lock);
        for (std::size_t i = 1; i <= syncs; ++i)
            gaps.push_back(disk.starts[i] - disk.starts[i - 1]);
    }
    std::sort(gaps.begin(), gaps.end());
    // The median, so that a stall of the machine now and then does not count.
    EXPECT_LT(gaps[gaps.size() / 2], 3 * interval - std::chrono::milliseconds(40))
        << std::chrono::duration_cast<std::chrono::milliseconds>(gaps[gaps.size() / 2]).count()
        << " ms";
    record.reset();
    EXPECT_EQ(restored(dir.path, {{"/a", 1}}), std::vector<values>{{value}});
}

}  // namespace

namespace {

// Opens a record with the file size limit below a log's header, as on a full disk, and keeps it
// full for `fullFor`; then gives the room back. Reports the recorded states it serves, whether
// the start said why it cannot record, the error of a change while full, the longest time
// between two tries to make room while full (ms), the value of the first change recorded
// afterwards, and what the start said.
void startOnAFullDisk(int out, const std::filesystem::path& dir, std::chrono::seconds fullFor) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const rlimit full{16, saved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &full);
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> tries;
    corvane::state_record_options options{std::chrono::milliseconds(10), 0, 2, {}, {}};
    options.onStep = [&](std::string_view step) {
        std::lock_guard<std::mutex> guard(lock);
        if (step == "compaction-started") tries.push_back(std::chrono::steady_clock::now());
    };
    std::vector<hook_ref> hooks = makeHooks({{"/a", 3}});
    corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks, options);
    if (!opened.record) _exit(3);
    const std::int64_t served = valuesOf(hooks[0])[2];
    const std::error_code whileFull = post(*opened.record, hooks[0], {9, 9, 9});
    std::this_thread::sleep_for(fullFor);
    std::int64_t longest = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (std::size_t i = 1; i < tries.size(); ++i) {
            longest = std::max<std::int64_t>(
                longest,
                std::chrono::duration_cast<std::chrono::milliseconds>(tries[i] - tries[i - 1])
                    .count());
        }
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::int64_t recorded = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::int64_t value = 1; recorded == 0 && std::chrono::steady_clock::now() < deadline;
         ++value) {
        if (!post(*opened.record, hooks[0], {value, value, value})) recorded = value;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string report = std::to_string(served) + " " +
                               std::to_string(!opened.unrecordable.empty()) + " " +
                               std::to_string(whileFull.value()) + " " + std::to_string(longest) +
                               " " + std::to_string(recorded) + " " + opened.unrecordable;
    if (write(out, report.data(), report.size()) < 0) _exit(4);
    opened.record.reset();
}

TEST(StateRecord, StartOnAFullDiskServesTheRecordRefusesChangesAndRecordsOnceThereIsRoom) {
    temp_dir dir;
    {
        std::vector<hook_ref> hooks = makeHooks({{"/a", 3}});
        corvane::state_record_handle record = open(dir.path, hooks);
        ASSERT_FALSE(post(*record, hooks[0], {5, 6, 7}));
    }
    // Doubling from 10 ms without a cap, the wait between tries passes 2 s within 5 s.
    const std::string report =
        inChild([&](int out) { startOnAFullDisk(out, dir.path, std::chrono::seconds(6)); });
    int said = 0, whileFull = 0;
    std::int64_t served = 0, longest = 0, recorded = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "%ld %d %d %ld %ld", &served, &said, &whileFull, &longest,
                          &recorded),
              5)
        << report;
    EXPECT_EQ(served, 7);
    EXPECT_EQ(said, 1);
    EXPECT_NE(report.find("states.2.0.log.tmp: File too large"), std::string::npos) << report;
    EXPECT_EQ(whileFull, EFBIG);
    EXPECT_GT(longest, 0);
    EXPECT_LT(longest, 2000) << "ms between two tries to make room";
    EXPECT_GT(recorded, 0);
    EXPECT_EQ(restored(dir.path, {{"/a", 3}}),
              (std::vector<values>{{recorded, recorded, recorded}}));
}

}  // namespace
