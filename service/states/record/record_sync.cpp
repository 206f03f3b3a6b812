// Syncing: each shard's logs are synced by a thread of their own, at most once an interval, and
// a failed sync stops appends until a compaction has written what the kernel lost.
#include "service/states/record/record_sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "metrics/metrics.hpp"
#include "service/states/record/compaction.hpp"

namespace corvane {

int syncLog(const state_record& record, int fd) {
    return record.options.syncLog ? record.options.syncLog(fd) : ::fdatasync(fd);
}

namespace {

// Syncs the shard's log, and the one a compaction under way retired, if it was appended to.
std::error_code syncShard(state_record& record, std::size_t index) {
    shard_syncer& syncer = record.syncers[index];
    std::lock_guard<std::mutex> guard(syncer.files);
    if (!record.shards[index].dirty.exchange(false, std::memory_order_acq_rel)) return {};
    const auto started = std::chrono::steady_clock::now();
    std::error_code result;
    for (const int fd : {record.shards[index].fd.load(std::memory_order_acquire), syncer.retired}) {
        if (fd < 0 || syncLog(record, fd) == 0) continue;
        const int error = errno;
        // What the kernel failed to write is gone from its cache: only a snapshot of memory
        // can restore it, so appends stop until compaction has written one.
        breakRecord(record, error);
        result = {error, std::generic_category()};
    }
    metrics::countRecordFlush(std::chrono::steady_clock::now() - started);
    return result;
}

// Measures the shard's log after a sync, and asks for a compaction once the logs together
// pass the threshold and the last snapshot.
void noteLogSize(state_record& record, std::size_t index) {
    const std::uint64_t threshold = record.options.compactLogBytes;
    if (threshold == 0) return;
    shard_syncer& syncer = record.syncers[index];
    {
        std::lock_guard<std::mutex> guard(syncer.files);
        struct stat info {};
        const int fd = record.shards[index].fd.load(std::memory_order_acquire);
        if (fd < 0 || ::fstat(fd, &info) != 0) return;
        syncer.logBytes.store(static_cast<std::uint64_t>(info.st_size), std::memory_order_relaxed);
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < record.shardCount; ++i) {
        total += record.syncers[i].logBytes.load(std::memory_order_relaxed);
    }
    if (total > threshold && total > record.snapshotBytes.load(std::memory_order_relaxed)) {
        requestCompaction(record);
    }
}

}  // namespace

std::error_code syncShards(state_record& record) {
    std::error_code result;
    for (std::size_t i = 0; i < record.shardCount; ++i) {
        if (const std::error_code error = syncShard(record, i)) result = error;
    }
    return result;
}

// Each shard's logs are synced by a thread of their own, so that a slow disk delays no other
// shard. A sync starts at most once an interval, counted from the start of the one before: a
// change waits for the interval, or for the sync under way if that takes longer, then for its
// own sync.
void runSyncer(state_record& record, std::size_t index) {
    shard_syncer& syncer = record.syncers[index];
    const state_shard& shard = record.shards[index];
    std::optional<std::chrono::steady_clock::time_point> lastStart;
    std::unique_lock<std::mutex> lock(syncer.wakeLock);
    while (true) {
        syncer.wake.wait(
            lock, [&] { return syncer.stopping || shard.dirty.load(std::memory_order_acquire); });
        if (lastStart && syncer.wake.wait_until(lock, *lastStart + record.options.flushInterval,
                                                [&] { return syncer.stopping; })) {
            return;
        }
        if (syncer.stopping) return;
        lastStart = std::chrono::steady_clock::now();
        lock.unlock();
        syncShard(record, index);
        noteLogSize(record, index);
        lock.lock();
    }
}

std::error_code flushStateRecord(state_record& record) {
    return syncShards(record);
}

}  // namespace corvane
