// The record's parts, shared by its rooms: the hooks it tracks, each shard's queue and log, each
// shard's syncer, and the record itself, which is its banks' store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/descriptor.hpp"
#include "service/states/record/state_record.hpp"
#include "service/states/state_store.hpp"

namespace corvane {

struct tracked_hook {
    std::string path;
    std::shared_ptr<switch_bank> states;
    // The states read back, until they are given to the bank (state_record::restore).
    std::vector<std::int64_t> restored;
    // The time of the hook's last change read back; none in a record older than version 3.
    std::optional<std::int64_t> restoredAt = std::nullopt;
    // While restoring: the record holds values past the hook's switches, which the record
    // must drop before any change is served, or a later start with more switches reads them.
    bool recordedBeyond = false;
};

// One change waiting in its shard's queue: its bytes are in the queue's `bytes`, what it
// assigns in its `assignments`, both up to these ends.
struct queued_change {
    switch_bank* bank = nullptr;  // null: nothing to apply
    change_kind kind = change_kind::store;
    std::size_t assignmentsEnd = 0;
    deferred_take* decided = nullptr;  // a take decided when applied
    std::int64_t at = 0;               // the change's time
};

// A run of sequences whose write failed, and why.
struct failed_run {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    int error = 0;
};

// What a shard's changes wait in before their write, and what the write takes out of it.
struct change_batch {
    std::string bytes;
    std::vector<state_assignment> assignments;
    std::vector<queued_change> changes;
    std::uint64_t last = 0;  // the sequence of the last change in it

    bool empty() const { return changes.empty(); }
    void clear() {
        bytes.clear();
        assignments.clear();
        changes.clear();
    }
};

// One log of the current generation, with the queue of the changes for it.
struct alignas(64) state_shard {
    std::atomic<int> fd{-1};
    // Written by a write only when it is still false, so the line is rarely contended.
    std::atomic<bool> dirty{false};

    // Held across a batch's write and its apply to the banks, so that batches never interleave
    // and a compaction publishes fresh logs between two of them; never taken under a bank's
    // lock.
    std::mutex writeLock;
    change_batch writing;  // guarded by writeLock: the batch being written

    // Every sequence up to this one has had its write end (and its change applied).
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> anyFailed{false};  // `failed` is not empty

    // Taken under a bank's lock by a queueing change; guards what follows.
    std::mutex queueLock;
    change_batch queue;
    std::uint64_t queued = 0;        // the last sequence handed out
    std::vector<failed_run> failed;  // in sequence order, merged where they touch
};

// The thread that syncs one shard's logs, and what it shares with appends and compactions.
struct shard_syncer {
    std::mutex wakeLock;           // pairs with `wake`; guards `stopping`
    std::condition_variable wake;  // an append made the shard dirty, or the record closes
    bool stopping = false;
    // Held while syncing, and by a compaction while it swaps the shard's logs, so that a sync
    // never meets a closed descriptor.
    std::mutex files;
    int retired = -1;  // the shard's log before a compaction under way, still synced
    // The log's size at its last sync (0 since a compaction made it), for the compaction's
    // threshold: measured only when there was something to sync, so an idle record makes no call.
    std::atomic<std::uint64_t> logBytes{0};
    std::thread thread;
};

// How this write path's changes, reads and waits meet the banks' store seam.
struct state_record final : state_store {
    void restore(switch_bank& bank) override;
    std::string_view tagMark() const override;
    void prepare(std::string_view path, std::span<const std::optional<std::int64_t>> elements,
                 prepared_store& out) override;
    std::error_code submit(switch_bank& bank, const state_change& change,
                           store_ticket& ticket) override;
    bool holdsReads() const override;
    std::error_code admitRead(switch_bank& bank, store_ticket& ticket) override;
    std::optional<std::error_code> outcome(store_ticket ticket) override;
    void whenDecided(store_ticket ticket, const boost::asio::any_io_executor& loop,
                     std::function<void(std::error_code)> resume) override;
    std::error_code decideHere(store_ticket ticket) override;

    std::string directory;
    unique_fd folder;
    unique_fd lock;
    std::vector<tracked_hook> hooks;
    std::size_t nextRestored = 0;  // the hook restore looks at first: banks come in order
    state_record_options options;
    std::size_t shardCount = 1;
    std::unique_ptr<state_shard[]> shards;
    std::unique_ptr<shard_syncer[]> syncers;

    // Read by every append; set when an append or a sync fails, cleared by a compaction.
    alignas(64) std::atomic<int> brokenError{0};

    // One compaction at a time; the fields below belong to whoever holds it.
    alignas(64) std::mutex background;
    std::vector<unique_fd> logs;  // own the shards' descriptors
    std::uint64_t oldestGeneration = 0;
    std::uint64_t generation = 0;
    std::atomic<std::uint64_t> snapshotBytes{0};  // also read by the syncers
    std::string unrecordable;  // why the start could not make its logs, if it could not
    std::chrono::steady_clock::time_point nextCompaction;  // after a failed one
    std::chrono::milliseconds compactionBackoff{0};

    // The compaction thread sleeps until it is asked to look (or the record closes).
    std::mutex stopLock;
    std::condition_variable stopSignal;
    bool stopping = false;
    bool compactionWanted = false;  // guarded by stopLock
    std::thread compactor;
};

inline std::size_t shardOf(const state_record& record, std::string_view path) {
    return std::hash<std::string_view>{}(path) % record.shardCount;
}

// Tells the test's onStep, if any, that a step was reached.
inline void reached(const state_record& record, std::string_view step) {
    if (record.options.onStep) record.options.onStep(step);
}

}  // namespace corvane
