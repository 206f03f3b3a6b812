// Group commit: a hook's change is queued under its lock into its shard's queue (in the hook's
// change order); a flush writes all that the queue holds in one write(2), under the shard's
// write lock, and then, still under it, applies the changes to the banks in queue order and tells
// their waiters. So memory only holds what is in the kernel, and a failed write changes nothing
// (but a give-back).
#include "service/states/record/group_commit.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "service/states/record/compaction.hpp"
#include "service/states/record/record_format.hpp"
#include "service/states/switch_bank.hpp"

namespace corvane {

namespace {

// Why a write came back short: the process's file size limit, else a full disk.
int shortWriteError(int fd) {
    rlimit limit{};
    struct stat info {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        fstat(fd, &info) == 0 && static_cast<rlim_t>(info.st_size) >= limit.rlim_cur) {
        return EFBIG;
    }
    return ENOSPC;
}

// A batch grown by one large change lets its storage go, so that a large POST's bytes are not
// held until the next one.
constexpr std::size_t keptBatchBytes = std::size_t{1} << 20;

void releaseLarge(std::string& bytes, std::vector<state_assignment>& assignments) {
    if (bytes.capacity() > keptBatchBytes) std::string().swap(bytes);
    if (assignments.capacity() * sizeof(state_assignment) > keptBatchBytes)
        std::vector<state_assignment>().swap(assignments);
}

// The shard was written to: its syncer is told once until it has synced.
void markDirty(state_record& record, std::size_t index) {
    state_shard& shard = record.shards[index];
    if (shard.dirty.load(std::memory_order_relaxed)) return;
    shard.dirty.store(true, std::memory_order_release);
    // Taken and left before the notice, so the syncer is either before its check of `dirty` or
    // waiting: the notice is not lost.
    shard_syncer& syncer = record.syncers[index];
    { std::lock_guard<std::mutex> wake(syncer.wakeLock); }
    syncer.wake.notify_one();
}

}  // namespace

// Writes a batch of whole entries to the shard's log in one write(2); called under the shard's
// write lock (or before serving). A short write is cut back off, so that no entry of a refused
// batch is read back after a restart; appends then stop until compaction starts a new log.
std::error_code writeEntries(state_record& record, std::size_t index, std::string_view bytes) {
    if (const int broken = record.brokenError.load(std::memory_order_acquire)) {
        return {broken, std::generic_category()};
    }
    state_shard& shard = record.shards[index];
    const int fd = shard.fd.load(std::memory_order_acquire);
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) {
        metrics::countRecordAppend();
        markDirty(record, index);
        return {};
    }
    const int error = n < 0 ? errno : shortWriteError(fd);
    if (n > 0) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end >= n) (void)!::ftruncate(fd, end - n);
    }
    breakRecord(record, error);
    return {error, std::generic_category()};
}

namespace {

// Appends a change's entries to its shard's queue; under the shard's queue lock.
void queueEntries(state_shard& shard, switch_bank* bank, change_kind kind, std::string_view path,
                  std::string_view bytes, std::span<const state_assignment> assignments,
                  const change_time& at, deferred_take* decided, record_ticket& ticket,
                  std::size_t index) {
    change_batch& queue = shard.queue;
    queue.bytes.append(bytes);
    // In the same write as the change, so that the record never holds one without the other.
    if (at.at != 0 && !at.kept) encodeChangedAt(queue.bytes, path, at.at);
    queue.assignments.insert(queue.assignments.end(), assignments.begin(), assignments.end());
    queue.changes.push_back({bank, kind, queue.assignments.size(), decided, at.at});
    queue.last = ++shard.queued;
    ticket = {index, shard.queued};
}

std::error_code queueChange(state_record& record, std::string_view path, switch_bank* bank,
                            change_kind kind, std::string_view bytes,
                            std::span<const state_assignment> assignments, const change_time& at,
                            record_ticket& ticket, deferred_take* decided = nullptr) {
    ticket = {};
    if (bytes.empty()) return {};
    if (const int broken = record.brokenError.load(std::memory_order_acquire)) {
        return {broken, std::generic_category()};
    }
    const std::size_t index = shardOf(record, path);
    state_shard& shard = record.shards[index];
    std::lock_guard<std::mutex> guard(shard.queueLock);
    queueEntries(shard, bank, kind, path, bytes, assignments, at, decided, ticket, index);
    return {};
}

// How the write of `sequence` ended, once it has; under the shard's queue lock.
std::error_code failureOf(const state_shard& shard, std::uint64_t sequence) {
    for (auto run = shard.failed.rbegin(); run != shard.failed.rend(); ++run) {
        if (sequence > run->last) break;
        if (sequence >= run->first) return {run->error, std::generic_category()};
    }
    return {};
}

std::string& encodeBuffer() {
    thread_local std::string buffer;
    buffer.clear();
    return buffer;
}

std::vector<state_assignment>& assignmentBuffer() {
    thread_local std::vector<state_assignment> buffer;
    buffer.clear();
    return buffer;
}

void storedAssignments(std::vector<state_assignment>& out,
                       std::span<const std::optional<std::int64_t>> elements) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (elements[i]) out.push_back({i, *elements[i]});
    }
}

}  // namespace

void prepareStore(std::string_view path, std::span<const std::optional<std::int64_t>> elements,
                  prepared_store& out) {
    out.bytes.clear();
    out.assignments.clear();
    encodeStored(out.bytes, path, elements);
    if (!out.bytes.empty()) storedAssignments(out.assignments, elements);
}

// Queues the entry that sets `positions` to 0, to be applied as `kind`.
std::error_code queueZeroing(state_record& record, switch_bank& bank,
                             std::span<const std::int64_t> positions, change_kind kind,
                             const change_time& at, record_ticket& ticket, deferred_take* decided) {
    std::string& buffer = encodeBuffer();
    encodeZeroed(buffer, bank.path(), positions);
    std::vector<state_assignment>& assignments = assignmentBuffer();
    for (const std::int64_t position : positions) {
        assignments.push_back({static_cast<std::uint64_t>(position), 0});
    }
    return queueChange(record, bank.path(), &bank, kind, buffer, assignments, at, ticket, decided);
}

namespace {

// Queues a change that has no bank to apply to and waits for its write here.
std::error_code recordAtOnce(state_record& record, std::string_view path, change_kind kind,
                             std::string_view bytes) {
    record_ticket ticket;
    if (const std::error_code error =
            queueChange(record, path, nullptr, kind, bytes, {}, change_time{}, ticket))
        return error;
    if (!ticket) return {};
    return recordNow(record, ticket);
}

}  // namespace

std::error_code queueEncodedStore(state_record& record, switch_bank& bank, prepared_store& store,
                                  const change_time& at, record_ticket& ticket) {
    const std::error_code error = queueChange(record, bank.path(), &bank, change_kind::store,
                                              store.bytes, store.assignments, at, ticket);
    releaseLarge(store.bytes, store.assignments);
    return error;
}

std::error_code queueAssigned(state_record& record, switch_bank& bank,
                              std::span<const state_assignment> assignments, const change_time& at,
                              record_ticket& ticket) {
    ticket = {};
    if (assignments.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodePairs(buffer, bank.path(), assignments);
    return queueChange(record, bank.path(), &bank, change_kind::giveBack, buffer, assignments, at,
                       ticket);
}

std::optional<std::error_code> recordedOutcome(state_record& record, record_ticket ticket) {
    state_shard& shard = record.shards[ticket.lane];
    if (ticket.sequence > shard.written.load(std::memory_order_acquire)) return std::nullopt;
    if (!shard.anyFailed.load(std::memory_order_acquire)) return std::error_code{};
    std::lock_guard<std::mutex> guard(shard.queueLock);
    return failureOf(shard, ticket.sequence);
}

namespace {

// Under the shard's write lock: writes and applies what is queued.
void flushLocked(state_record& record, std::size_t index) {
    state_shard& shard = record.shards[index];
    change_batch& batch = shard.writing;
    batch.clear();
    {
        std::lock_guard<std::mutex> guard(shard.queueLock);
        if (shard.queue.empty()) return;
        std::swap(batch, shard.queue);
    }
    const std::error_code error = writeEntries(record, index, batch.bytes);
    // In queue order, before any waiter hears of it: an answer that goes out after its change
    // was written finds the change in memory too, and a failed write changes nothing (but a
    // give-back).
    const std::span<const state_assignment> assignments = batch.assignments;
    thread_local std::vector<decided_change> run;  // consecutive changes of one bank
    run.clear();
    switch_bank* runBank = nullptr;
    std::size_t from = 0;
    for (const queued_change& change : batch.changes) {
        if (change.bank != runBank) {
            if (runBank != nullptr) runBank->applyDecided(run, !error);
            run.clear();
            runBank = change.bank;
        }
        if (change.bank != nullptr) {
            run.push_back({change.kind, assignments.subspan(from, change.assignmentsEnd - from),
                           change.decided, 0, change.at});
        }
        from = change.assignmentsEnd;
    }
    if (runBank != nullptr) runBank->applyDecided(run, !error);
    if (error) {
        std::lock_guard<std::mutex> guard(shard.queueLock);
        const std::uint64_t first = batch.last - batch.changes.size() + 1;
        if (!shard.failed.empty() && shard.failed.back().last + 1 == first &&
            shard.failed.back().error == error.value()) {
            shard.failed.back().last = batch.last;
        } else {
            // Only recent runs are ever asked about: a change is waited for right after it is
            // queued.
            constexpr std::size_t keptRuns = 64;
            if (shard.failed.size() == keptRuns) shard.failed.erase(shard.failed.begin());
            shard.failed.push_back({first, batch.last, error.value()});
        }
        shard.anyFailed.store(true, std::memory_order_release);
    }
    shard.written.store(batch.last, std::memory_order_release);
    releaseLarge(batch.bytes, batch.assignments);
}

}  // namespace

void flushQueued(state_record& record, std::size_t index) {
    std::lock_guard<std::mutex> writing(record.shards[index].writeLock);
    flushLocked(record, index);
}

bool tryFlushQueued(state_record& record, std::size_t index) {
    std::unique_lock<std::mutex> writing(record.shards[index].writeLock, std::try_to_lock);
    if (!writing.owns_lock()) return false;
    flushLocked(record, index);
    return true;
}

std::error_code recordNow(state_record& record, record_ticket ticket) {
    if (!ticket) return {};
    // Once this holds the write lock, every batch taken before has been written and applied;
    // what is still queued, this ticket's change among it if no flush took it, is written here.
    flushQueued(record, ticket.lane);
    return recordedOutcome(record, ticket).value_or(std::error_code{});
}

std::error_code recordStored(state_record& record, std::string_view path,
                             std::span<const std::optional<std::int64_t>> elements) {
    std::string& buffer = encodeBuffer();
    encodeStored(buffer, path, elements);
    return recordAtOnce(record, path, change_kind::store, buffer);
}

std::error_code recordZeroed(state_record& record, std::string_view path,
                             std::span<const std::int64_t> positions) {
    if (positions.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodeZeroed(buffer, path, positions);
    return recordAtOnce(record, path, change_kind::take, buffer);
}

std::error_code recordAssigned(state_record& record, std::string_view path,
                               std::span<const state_assignment> assignments) {
    if (assignments.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodePairs(buffer, path, assignments);
    return recordAtOnce(record, path, change_kind::giveBack, buffer);
}

}  // namespace corvane
