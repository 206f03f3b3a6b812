// Compaction: a new generation is made and published between two batches of each shard (under
// every shard's write lock); then each hook's states are copied under its lock into a new
// snapshot, which is synced and renamed over the old one; then the older generations are
// dropped. A batch written to a retired log was applied before the publish, so it is in the
// copies; one written after the publish is in the new generation. Entries only assign values, so
// replaying the new generation's changes that the snapshot already holds gives the same states. A
// crash at any step leaves either the old snapshot with every generation since it, or the new
// snapshot with the new generation.
#include "service/states/record/compaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include "service/states/record/record_files.hpp"
#include "service/states/record/record_format.hpp"
#include "service/states/record/record_sync.hpp"
#include "service/states/switch_bank.hpp"

namespace corvane {

namespace {

constexpr std::size_t snapshotChunk = std::size_t{1} << 20;

}  // namespace

// Wakes the compaction thread to see whether a compaction is due.
void requestCompaction(state_record& record) {
    {
        std::lock_guard<std::mutex> guard(record.stopLock);
        record.compactionWanted = true;
    }
    record.stopSignal.notify_all();
}

// Stops appends until a compaction has moved the record to fresh files, and asks for one.
void breakRecord(state_record& record, int error) {
    int expected = 0;
    if (record.brokenError.compare_exchange_strong(expected, error, std::memory_order_acq_rel)) {
        requestCompaction(record);
    }
}

// A new generation of synced logs with their headers, each made under a temporary name so that
// none exists torn; a crash between the renames leaves a generation without entries.
std::string createGeneration(state_record& record, std::uint64_t generation,
                             std::vector<unique_fd>& out, int& error) {
    std::vector<unique_fd> files;
    std::string failure;
    for (std::size_t shard = 0; shard < record.shardCount && failure.empty(); ++shard) {
        const std::string name = logName(generation, shard);
        const std::string temporary = name + ".tmp";
        unique_fd file(::openat(record.folder.fd, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
        std::string header;
        encodeHeader(header, {state_file_kind::log, generation, static_cast<std::uint16_t>(shard),
                              static_cast<std::uint16_t>(record.shardCount)});
        if (file.fd < 0 || !writeAll(file.fd, header) || ::fdatasync(file.fd) != 0) {
            error = errno;
            failure = fileFailure(record, temporary, systemReason(error));
        }
        files.push_back(std::move(file));
        if (failure.empty()) reached(record, "generation-file");
    }
    for (std::size_t shard = 0; shard < files.size() && failure.empty(); ++shard) {
        const std::string name = logName(generation, shard);
        const std::string temporary = name + ".tmp";
        if (::renameat(record.folder.fd, temporary.c_str(), record.folder.fd, name.c_str()) != 0) {
            error = errno;
            failure = fileFailure(record, temporary, systemReason(error));
        } else {
            reached(record, "generation-renamed");
        }
    }
    if (failure.empty()) failure = syncFolder(record);
    if (failure.empty()) reached(record, "generation-made");
    if (!failure.empty()) {
        for (std::size_t shard = 0; shard < files.size(); ++shard) {
            const std::string name = logName(generation, shard);
            ::unlinkat(record.folder.fd, (name + ".tmp").c_str(), 0);
            ::unlinkat(record.folder.fd, name.c_str(), 0);
        }
        return failure;
    }
    out = std::move(files);
    return {};
}

// Makes `generation` the one that writes go to; returns the logs it replaces. Between two
// batches of each shard: a batch written to a retired log has been applied to its banks.
std::vector<unique_fd> publish(state_record& record, std::uint64_t generation,
                               std::vector<unique_fd> logs) {
    std::vector<std::unique_lock<std::mutex>> writing;
    writing.reserve(record.shardCount);
    for (std::size_t i = 0; i < record.shardCount; ++i)
        writing.emplace_back(record.shards[i].writeLock);
    std::vector<unique_fd> retired = std::exchange(record.logs, std::move(logs));
    for (std::size_t i = 0; i < record.shardCount; ++i) {
        shard_syncer& syncer = record.syncers[i];
        std::lock_guard<std::mutex> guard(syncer.files);
        syncer.retired = i < retired.size() ? retired[i].fd : -1;
        syncer.logBytes.store(0, std::memory_order_relaxed);
        record.shards[i].fd.store(record.logs[i].fd, std::memory_order_release);
    }
    record.generation = generation;
    record.brokenError.store(0, std::memory_order_release);
    return retired;
}

namespace {

// Writes every hook's states, each copied under its lock, to the temporary snapshot. Every
// batch written to the retired logs was applied before they were retired, so the copies hold
// it; a batch written later went to the new generation.
std::string writeSnapshot(state_record& record, std::uint64_t firstLog) {
    unique_fd file(::openat(record.folder.fd, snapshotTemporary,
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string failure;
    if (file.fd < 0) failure = fileFailure(record, snapshotTemporary, systemReason(errno));
    std::string buffer;
    encodeHeader(buffer, {state_file_kind::snapshot, firstLog});
    std::uint64_t entries = 0;
    std::uint64_t written = 0;
    for (const tracked_hook& hook : record.hooks) {
        {
            thread_local std::vector<std::int64_t> values;
            const std::int64_t changedAt = hook.states->copyValues(values);
            if (failure.empty()) {
                entries += encodeRun(buffer, hook.path, 0, values);
                encodeChangedAt(buffer, hook.path, changedAt);
                ++entries;
            }
        }
        if (failure.empty() && buffer.size() >= snapshotChunk) {
            if (!writeAll(file.fd, buffer)) {
                failure = fileFailure(record, snapshotTemporary, systemReason(errno));
            }
            written += buffer.size();
            buffer.clear();
        }
    }
    if (!failure.empty()) return failure;
    encodeEnd(buffer, entries);
    written += buffer.size();
    if (!writeAll(file.fd, buffer) || ::fdatasync(file.fd) != 0) {
        return fileFailure(record, snapshotTemporary, systemReason(errno));
    }
    reached(record, "snapshot-written");
    if (::renameat(record.folder.fd, snapshotTemporary, record.folder.fd, snapshotName) != 0) {
        return fileFailure(record, snapshotTemporary, systemReason(errno));
    }
    reached(record, "snapshot-renamed");
    record.snapshotBytes = written;
    return syncFolder(record);
}

}  // namespace

// Removes the logs of every generation before `first`; a failure leaves them to the next time.
void dropGenerationsBefore(state_record& record, std::uint64_t first) {
    folder_listing listing;
    if (!listFolder(record, listing).empty()) return;
    for (const auto& [generation, shards] : listing.logs) {
        if (generation >= first) break;
        for (const std::uint64_t shard : shards) {
            ::unlinkat(record.folder.fd, logName(generation, shard).c_str(), 0);
            reached(record, "old-log-dropped");
        }
    }
    record.oldestGeneration = std::max(record.oldestGeneration, first);
}

namespace {

std::string compactLocked(state_record& record) {
    reached(record, "compaction-started");
    const std::uint64_t next = record.generation + 1;
    std::vector<unique_fd> fresh;
    int error = 0;
    if (std::string failure = createGeneration(record, next, fresh, error); !failure.empty()) {
        return failure;
    }
    std::vector<unique_fd> retired = publish(record, next, std::move(fresh));
    reached(record, "compaction-published");
    std::string failure = writeSnapshot(record, next);
    // The snapshot holds what was appended to the retired logs since they were last synced;
    // without it they are the record of those changes, and are synced before they close.
    for (std::size_t i = 0; i < record.shardCount; ++i) {
        shard_syncer& syncer = record.syncers[i];
        std::lock_guard<std::mutex> guard(syncer.files);
        if (!failure.empty() && syncer.retired >= 0 && syncLog(record, syncer.retired) != 0) {
            breakRecord(record, errno);
        }
        syncer.retired = -1;
    }
    retired.clear();
    if (!failure.empty()) {
        // The old snapshot and every generation since it are still in place.
        ::unlinkat(record.folder.fd, snapshotTemporary, 0);
        return failure;
    }
    dropGenerationsBefore(record, next);
    return syncFolder(record);
}

bool compactionDue(state_record& record) {
    if (record.brokenError.load(std::memory_order_acquire) != 0) return true;
    // Generations left by earlier runs, or by a compaction that failed.
    if (record.oldestGeneration < record.generation) return true;
    if (record.options.compactLogBytes == 0) return false;
    std::uint64_t size = 0;
    for (const unique_fd& log : record.logs) {
        struct stat info {};
        if (::fstat(log.fd, &info) == 0) size += static_cast<std::uint64_t>(info.st_size);
    }
    return size > record.options.compactLogBytes && size > record.snapshotBytes;
}

// Compacts when due; a failure waits twice as long each time before the next try, up to a
// second.
void compactIfDue(state_record& record) {
    if (std::chrono::steady_clock::now() < record.nextCompaction) return;
    if (!compactionDue(record) || compactLocked(record).empty()) {
        record.compactionBackoff = std::chrono::milliseconds(0);
        return;
    }
    // Capped at a second, so that recording resumes soon after space comes back, however long
    // the disk was full.
    record.compactionBackoff =
        std::min(std::max(record.compactionBackoff * 2, record.options.flushInterval),
                 std::chrono::milliseconds(1000));
    record.nextCompaction = std::chrono::steady_clock::now() + record.compactionBackoff;
}

}  // namespace

// Sleeps until asked to look: at the first interval after start (for the generations of earlier
// runs), when a log passed the threshold, when the record broke, and while compactions fail, at
// each retry time.
void runCompactor(state_record& record) {
    std::unique_lock<std::mutex> stop(record.stopLock);
    const auto stopped = [&] { return record.stopping; };
    if (record.stopSignal.wait_for(stop, record.options.flushInterval, stopped)) return;
    record.compactionWanted = true;
    const auto asked = [&] { return record.stopping || record.compactionWanted; };
    while (true) {
        if (record.compactionBackoff.count() == 0) {
            record.stopSignal.wait(stop, asked);
        } else if (!record.stopSignal.wait_until(stop, record.nextCompaction, asked)) {
            record.compactionWanted = true;
        }
        if (record.stopping) return;
        record.compactionWanted = false;
        stop.unlock();
        {
            std::lock_guard<std::mutex> guard(record.background);
            compactIfDue(record);
        }
        stop.lock();
    }
}

std::string compactStateRecord(state_record& record) {
    std::lock_guard<std::mutex> guard(record.background);
    return compactLocked(record);
}

}  // namespace corvane
