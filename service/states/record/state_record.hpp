// The durable record of every hook's switch states: restored at start-up, appended per change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/states/state_assignment.hpp"
#include "service/states/state_store.hpp"

namespace corvane {

struct state_record;
class switch_bank;

struct state_record_closer {
    void operator()(state_record* record) const;  // stops the threads, syncs, closes the files
};

using state_record_handle = std::unique_ptr<state_record, state_record_closer>;

struct state_record_options {
    // Longest time an appended change waits before the fdatasync of its log starts (or, if
    // the one before it took longer, until that one ends).
    std::chrono::milliseconds flushInterval{100};
    // A log larger than this and than the last snapshot is compacted; 0: only on request.
    std::uint64_t compactLogBytes = std::uint64_t{16} << 20;
    // Logs appended side by side, each hook to the one its path hashes to; 0: one per CPU, to 16.
    std::size_t logShards = 0;
    // Called with a step's name as files are made, renamed and dropped ("generation-file",
    // "generation-renamed", "generation-made", "compaction-published", "snapshot-written",
    // "snapshot-renamed", "old-log-dropped", "incomplete-log-dropped", "drops-recorded",
    // "compaction-started"), so that a test can end the process exactly there. Empty: nothing
    // is called.
    std::function<void(std::string_view step)> onStep;
    // Syncs a log in place of fdatasync(2) (same result and errno), for tests of a slow disk.
    std::function<int(int fd)> syncLog;
};

struct state_record_opened {
    state_record_handle record;  // null when `failure` is set
    std::string failure;         // names the file or directory and the reason
    // Set when the record was read but the files for this run's changes could not be made for
    // want of space (a full disk, a quota, the file size limit): names the file and the reason.
    // Changes then fail as on a full disk until a background compaction succeeds.
    std::string unrecordable;
};

// Opens the record in `directory` (made if missing), gives each bank the record as its store
// (switch_bank::keepIn), which restores into it the recorded states of its path (positions past
// its switches dropped, others left as they are), and starts the background syncers and
// compactions. Banks must have distinct paths; the record keeps them alive.
state_record_opened openStateRecord(const std::string& directory,
                                    std::span<const std::shared_ptr<switch_bank>> banks,
                                    const state_record_options& options = {});

// A change queued for its shard's next write: lane is the shard, sequence its place in the
// shard's queue, from 1.
using record_ticket = store_ticket;

// How the write of the ticket's change ended (no error: written, and in memory), or nothing
// while it has not ended yet. Any thread may ask.
std::optional<std::error_code> recordedOutcome(state_record& record, record_ticket ticket);

// Writes what the shard has queued in one write(2) and applies it to the banks in queue order.
// When it returns, every change queued before the call has had its write end: a flush under
// way on another thread is waited for.
void flushQueued(state_record& record, std::size_t shard);
// The same when no other thread is flushing the shard right now; false (nothing done) when one
// is: a loop tries again later rather than wait for the lock.
bool tryFlushQueued(state_record& record, std::size_t shard);

// Appends one change of the hook at `path` at once, through its shard's queue (nothing is
// applied to a bank): for tools and tests that write a record without serving it.
std::error_code recordStored(state_record& record, std::string_view path,
                             std::span<const std::optional<std::int64_t>> elements);
std::error_code recordZeroed(state_record& record, std::string_view path,
                             std::span<const std::int64_t> positions);
std::error_code recordAssigned(state_record& record, std::string_view path,
                               std::span<const state_assignment> assignments);

// Whether appends succeed for now: false from a failed append or sync until a compaction has
// moved to fresh files. Any thread may ask.
bool stateRecordAccepts(const state_record& record);

// fdatasync now (each log's syncer does it on its own within an interval of a change).
std::error_code flushStateRecord(state_record& record);

// Writes a snapshot of the current states of the open hooks and drops the older files; hooks do
// not stop meanwhile. Empty on success, else what failed (the record stays readable either way).
std::string compactStateRecord(state_record& record);

}  // namespace corvane
