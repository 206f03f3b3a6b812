// The durable record of every hook's switch states: restored at start-up, appended per change.
//
// Files in the directory: `states.snapshot` (every hook's states, and the first log generation
// to apply after it), `states.<generation>.<shard>.log` (changes, appended in hook-lock order)
// and `lock` (held with flock by the one process that uses the directory). A generation has one
// log per shard so that hooks on different shards do not queue on one file's kernel lock; a
// hook appends to the shard of its path's hash, which is fixed while the process runs, and each
// process run starts a generation of its own, so a hook's changes within one generation are all
// in one file, in order.
//
// Changes: a hook's change is queued under its lock into its shard's queue (in the hook's change
// order); a flush writes all that the queue holds in one write(2), under the shard's write lock,
// and then, still under it, applies the changes to the banks in queue order and tells their
// waiters. So memory only holds what is in the kernel, and a failed write changes nothing.
//
// Compaction: a new generation is made and published between two batches of each shard (under
// every shard's write lock); then each hook's states are copied under its lock into a new
// snapshot, which is synced and renamed over the old one; then the older generations are
// dropped. A batch written to a retired log was applied before the publish, so it is in the
// copies; one written after the publish is in the new generation. Entries only assign values, so
// replaying the new generation's changes that the snapshot already holds gives the same states. A
// crash at any step leaves either the old snapshot with every generation since it, or the new
// snapshot with the new generation.
#include "service/states/state_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/descriptor.hpp"
#include "metrics/metrics.hpp"
#include "service/states/switch_bank.hpp"
#include "webhooks/whole_file.hpp"

namespace corvane {

namespace {

constexpr const char* snapshotName = "states.snapshot";
constexpr const char* snapshotTemporary = "states.snapshot.tmp";
constexpr std::size_t snapshotChunk = std::size_t{1} << 20;
constexpr std::size_t mostShards = 16;

struct tracked_hook {
    std::string path;
    std::shared_ptr<switch_bank> states;
    // While restoring: the record holds values past the hook's switches, which the record
    // must drop before any change is served, or a later start with more switches reads them.
    bool recordedBeyond = false;
};

std::string logName(std::uint64_t generation, std::size_t shard) {
    return "states." + std::to_string(generation) + "." + std::to_string(shard) + ".log";
}

std::optional<std::uint64_t> number(std::string_view digits) {
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

struct log_name {
    std::uint64_t generation = 0;
    std::uint64_t shard = 0;
};

// The generation and shard of a log file's name, or nothing for any other name.
std::optional<log_name> parseLogName(std::string_view name) {
    constexpr std::string_view prefix = "states.", suffix = ".log";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dot = middle.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto generation = number(middle.substr(0, dot));
    const auto shard = number(middle.substr(dot + 1));
    if (!generation || !shard) return std::nullopt;
    return log_name{*generation, *shard};
}

std::string systemReason(int error) {
    return std::generic_category().message(error);
}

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

}  // namespace

// One change waiting in its shard's queue: its bytes are in the queue's `bytes`, what it
// assigns in its `assignments`, both up to these ends.
struct queued_change {
    switch_bank* bank = nullptr;  // null: nothing to apply
    queued_kind kind = queued_kind::store;
    std::size_t assignmentsEnd = 0;
    deferred_take* decided = nullptr;  // a take decided when applied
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

// A batch grown by one large change lets its storage go, so that a large POST's bytes are not
// held until the next one.
constexpr std::size_t keptBatchBytes = std::size_t{1} << 20;

void releaseLarge(std::string& bytes, std::vector<state_assignment>& assignments) {
    if (bytes.capacity() > keptBatchBytes) std::string().swap(bytes);
    if (assignments.capacity() * sizeof(state_assignment) > keptBatchBytes)
        std::vector<state_assignment>().swap(assignments);
}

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

struct state_record {
    std::string directory;
    unique_fd folder;
    unique_fd lock;
    std::vector<tracked_hook> hooks;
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

namespace {

std::string fileFailure(const state_record& record, std::string_view name, std::string_view what) {
    std::string text = "state record ";
    text += record.directory;
    text += '/';
    text += name;
    text += ": ";
    text += what;
    return text;
}

std::size_t shardOf(const state_record& record, std::string_view path) {
    return std::hash<std::string_view>{}(path) % record.shardCount;
}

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

void reached(const state_record& record, std::string_view step) {
    if (record.options.onStep) record.options.onStep(step);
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

// Appends a change's entries to its shard's queue; under the shard's queue lock.
void queueEntries(state_shard& shard, switch_bank* bank, queued_kind kind, std::string_view bytes,
                  std::span<const state_assignment> assignments, deferred_take* decided,
                  record_ticket& ticket, std::size_t index) {
    change_batch& queue = shard.queue;
    queue.bytes.append(bytes);
    queue.assignments.insert(queue.assignments.end(), assignments.begin(), assignments.end());
    queue.changes.push_back({bank, kind, queue.assignments.size(), decided});
    queue.last = ++shard.queued;
    ticket = {index, shard.queued};
}

std::error_code queueChange(state_record& record, std::string_view path, switch_bank* bank,
                            queued_kind kind, std::string_view bytes,
                            std::span<const state_assignment> assignments, record_ticket& ticket,
                            deferred_take* decided = nullptr) {
    ticket = {};
    if (bytes.empty()) return {};
    if (const int broken = record.brokenError.load(std::memory_order_acquire)) {
        return {broken, std::generic_category()};
    }
    const std::size_t index = shardOf(record, path);
    state_shard& shard = record.shards[index];
    std::lock_guard<std::mutex> guard(shard.queueLock);
    queueEntries(shard, bank, kind, bytes, assignments, decided, ticket, index);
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

int syncLog(const state_record& record, int fd) {
    return record.options.syncLog ? record.options.syncLog(fd) : ::fdatasync(fd);
}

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

std::string syncFolder(state_record& record) {
    if (::fsync(record.folder.fd) != 0) return fileFailure(record, ".", systemReason(errno));
    return {};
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
            hook.states->copyValues(values);
            if (failure.empty()) entries += encodeRun(buffer, hook.path, 0, values);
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

struct folder_listing {
    std::map<std::uint64_t, std::vector<std::uint64_t>> logs;  // generation: its shards, sorted
    bool hasSnapshot = false;
    std::vector<std::string> temporaries;  // what a crash left of files being made
};

std::string listFolder(const state_record& record, folder_listing& listing) {
    // A descriptor of its own: a copy made by dup would share the read position of the last
    // listing.
    const int copy = ::openat(record.folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (folder == nullptr) {
        const int error = errno;
        if (copy >= 0) ::close(copy);
        return "state record " + record.directory + ": cannot list: " + systemReason(error);
    }
    errno = 0;
    while (const dirent* item = ::readdir(folder)) {
        const std::string_view name = item->d_name;
        if (name == snapshotName) listing.hasSnapshot = true;
        if (const auto log = parseLogName(name))
            listing.logs[log->generation].push_back(log->shard);
        if (name.starts_with("states.") && name.ends_with(".tmp")) {
            listing.temporaries.emplace_back(name);
        }
    }
    const int error = errno;
    ::closedir(folder);
    if (error != 0) {
        return "state record " + record.directory + ": cannot list: " + systemReason(error);
    }
    for (auto& [generation, shards] : listing.logs) std::sort(shards.begin(), shards.end());
    return {};
}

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

// Compacts when due; a failure waits twice as long each time before the next try, up to a second.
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

using hook_index = std::unordered_map<std::string_view, std::size_t>;

void applyEntry(state_record& record, const hook_index& index, const state_entry& entry) {
    const auto found = index.find(entry.path);
    if (found == index.end()) return;
    tracked_hook& hook = record.hooks[found->second];
    const std::span<std::int64_t> values = hook.states->startValues();
    if (entry.kind == state_entry_kind::run) {
        if (entry.count > values.size() || entry.first > values.size() - entry.count) {
            hook.recordedBeyond = hook.recordedBeyond || entry.count > 0;
        }
        if (entry.first >= values.size()) return;
        const std::uint64_t count =
            std::min<std::uint64_t>(entry.count, values.size() - entry.first);
        for (std::uint64_t i = 0; i < count; ++i) values[entry.first + i] = runValue(entry, i);
    } else if (entry.kind == state_entry_kind::pairs) {
        for (std::uint64_t i = 0; i < entry.count; ++i) {
            const state_assignment assignment = pairAt(entry, i);
            if (assignment.position < values.size()) {
                values[assignment.position] = assignment.value;
            } else {
                hook.recordedBeyond = true;
            }
        }
    } else if (entry.kind == state_entry_kind::drop && entry.first <= values.size()) {
        for (std::uint64_t i = entry.first; i < values.size(); ++i) values[i] = 0;
        hook.recordedBeyond = false;
    }
}

std::string atByte(std::string_view reason, std::size_t offset) {
    return std::string(reason) + " at byte " + std::to_string(offset);
}

// Reads one file's header; the failure names the file.
std::string readRecordFile(state_record& record, std::string_view name, state_file_kind kind,
                           std::string& bytes, state_file_header& header) {
    file_contents contents = readWholeFile(record.directory + "/" + std::string(name));
    if (!contents.failure.empty()) return "state record: " + contents.failure;
    bytes = std::move(contents.bytes);
    if (std::string reason = decodeHeader(bytes, header); !reason.empty()) {
        return fileFailure(record, name, reason);
    }
    if (header.kind != kind) {
        return fileFailure(record, name,
                           kind == state_file_kind::log ? "not a log" : "not a snapshot");
    }
    return {};
}

std::string restoreSnapshot(state_record& record, const hook_index& index,
                            std::uint64_t& firstLog) {
    std::string bytes;
    state_file_header header;
    if (std::string failure =
            readRecordFile(record, snapshotName, state_file_kind::snapshot, bytes, header);
        !failure.empty()) {
        return failure;
    }
    std::size_t offset = stateHeaderSize;
    std::uint64_t entries = 0;
    while (true) {
        const decoded_entry decoded =
            decodeEntry(std::string_view(bytes).substr(offset), header.version);
        if (decoded.outcome == entry_outcome::damaged) {
            return fileFailure(record, snapshotName, atByte(decoded.reason, offset));
        }
        // A snapshot is synced whole before it gets its name: it cannot end early.
        if (decoded.outcome == entry_outcome::cut) {
            return fileFailure(record, snapshotName, atByte("snapshot ends early", offset));
        }
        offset += decoded.size;
        if (decoded.entry.kind == state_entry_kind::end) {
            if (decoded.entry.first != entries || offset != bytes.size()) {
                return fileFailure(record, snapshotName, "snapshot does not end at its end entry");
            }
            break;
        }
        applyEntry(record, index, decoded.entry);
        ++entries;
    }
    record.snapshotBytes = bytes.size();
    firstLog = header.generation;
    return {};
}

// Applies a log's entries up to its last whole one; a log's tail may be cut by a crash, and the
// next run appends to a generation of its own. Sets `hasEntries` when there was any.
std::string restoreLog(state_record& record, const hook_index& index, const log_name& log,
                       std::uint16_t& shardCount, bool& hasEntries) {
    const std::string name = logName(log.generation, log.shard);
    std::string bytes;
    state_file_header header;
    if (std::string failure = readRecordFile(record, name, state_file_kind::log, bytes, header);
        !failure.empty()) {
        return failure;
    }
    if (header.generation != log.generation || header.shard != log.shard ||
        (shardCount != 0 && header.shardCount != shardCount)) {
        return fileFailure(record, name, "header does not match the file's name");
    }
    shardCount = header.shardCount;
    std::size_t offset = stateHeaderSize;
    while (offset < bytes.size()) {
        const decoded_entry decoded =
            decodeEntry(std::string_view(bytes).substr(offset), header.version);
        if (decoded.outcome == entry_outcome::damaged) {
            return fileFailure(record, name, atByte(decoded.reason, offset));
        }
        if (decoded.outcome == entry_outcome::cut) break;
        if (decoded.entry.kind == state_entry_kind::end) {
            return fileFailure(record, name, atByte("end entry in a log", offset));
        }
        applyEntry(record, index, decoded.entry);
        hasEntries = true;
        offset += decoded.size;
    }
    return {};
}

// Applies one generation's logs. The last generation may lack shards when a crash cut its
// making short, before any append: its other logs are then empty and are removed, and
// `dropped` is set, so that the next generation made takes its number.
std::string restoreGeneration(state_record& record, const hook_index& index,
                              std::uint64_t generation, const std::vector<std::uint64_t>& shards,
                              bool last, bool& dropped) {
    std::uint16_t shardCount = 0;
    bool hasEntries = false;
    for (const std::uint64_t shard : shards) {
        if (std::string failure =
                restoreLog(record, index, {generation, shard}, shardCount, hasEntries);
            !failure.empty()) {
            return failure;
        }
    }
    if (shards.size() == shardCount) return {};
    if (!last || hasEntries) {
        std::uint64_t missing = 0;
        while (std::binary_search(shards.begin(), shards.end(), missing)) ++missing;
        return fileFailure(record, logName(generation, missing), "missing");
    }
    for (const std::uint64_t shard : shards) {
        ::unlinkat(record.folder.fd, logName(generation, shard).c_str(), 0);
        reached(record, "incomplete-log-dropped");
    }
    dropped = true;
    return {};
}

std::string openFolder(state_record& record) {
    const char* path = record.directory.c_str();
    record.folder = unique_fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (record.folder.fd < 0 && errno == ENOENT) {
        if (::mkdir(path, 0700) != 0 && errno != EEXIST) {
            return "state record " + record.directory + ": cannot create: " + systemReason(errno);
        }
        record.folder = unique_fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (record.folder.fd < 0) {
        return "state record " + record.directory + ": cannot open: " + systemReason(errno);
    }
    record.lock = unique_fd(::openat(record.folder.fd, "lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (record.lock.fd < 0) return fileFailure(record, "lock", systemReason(errno));
    if (::flock(record.lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fileFailure(record, "lock", "in use by another process");
        return fileFailure(record, "lock", systemReason(errno));
    }
    return {};
}

// Records, for each hook whose record holds positions past its switches, that they are gone, and
// syncs: the values dropped then stay dropped whatever the switch counts of later starts.
std::string recordDrops(state_record& record) {
    // Without logs to append to, the snapshot that moves the record to fresh files holds the
    // hooks as they are now, and so the drops.
    if (record.brokenError.load(std::memory_order_acquire) != 0) return {};
    bool any = false;
    for (tracked_hook& hook : record.hooks) {
        if (!hook.recordedBeyond) continue;
        hook.recordedBeyond = false;
        std::string entry;
        encodeDrop(entry, hook.path, hook.states->size());
        if (const std::error_code error = writeEntries(record, shardOf(record, hook.path), entry)) {
            return fileFailure(record, logName(record.generation, shardOf(record, hook.path)),
                               error.message());
        }
        any = true;
    }
    if (!any) return {};
    reached(record, "drops-recorded");
    for (std::size_t shard = 0; shard < record.logs.size(); ++shard) {
        if (::fdatasync(record.logs[shard].fd) != 0) {
            return fileFailure(record, logName(record.generation, shard), systemReason(errno));
        }
    }
    return {};
}

// Restores the hooks from the snapshot and the generations after it, then starts a new one.
std::string restore(state_record& record) {
    if (std::string failure = openFolder(record); !failure.empty()) return failure;
    folder_listing listing;
    if (std::string failure = listFolder(record, listing); !failure.empty()) return failure;
    for (const std::string& name : listing.temporaries) {
        ::unlinkat(record.folder.fd, name.c_str(), 0);
    }
    hook_index index;
    index.reserve(record.hooks.size());
    for (std::size_t i = 0; i < record.hooks.size(); ++i) index.emplace(record.hooks[i].path, i);

    auto& generations = listing.logs;
    std::uint64_t first = generations.empty() ? 1 : generations.begin()->first;
    if (listing.hasSnapshot) {
        if (std::string failure = restoreSnapshot(record, index, first); !failure.empty()) {
            return failure;
        }
        // Generations before the snapshot's first are what a crash left of the last compaction.
        dropGenerationsBefore(record, first);
        std::erase_if(generations, [&](const auto& item) { return item.first < first; });
        if (generations.empty() || generations.begin()->first != first) {
            return fileFailure(record, logName(first, 0), "missing");
        }
    }
    // Without a snapshot nothing was ever compacted, so the record must start at generation 1.
    if (!listing.hasSnapshot && first != 1) return fileFailure(record, snapshotName, "missing");
    std::uint64_t expected = first;
    for (const auto& [generation, shards] : generations) {
        if (generation != expected) return fileFailure(record, logName(expected, 0), "missing");
        const bool last = generation == generations.rbegin()->first;
        bool dropped = false;
        if (std::string failure =
                restoreGeneration(record, index, generation, shards, last, dropped);
            !failure.empty()) {
            return failure;
        }
        if (!dropped) ++expected;
    }
    record.oldestGeneration = first;
    std::vector<unique_fd> logs;
    int error = 0;
    if (std::string failure = createGeneration(record, expected, logs, error); !failure.empty()) {
        if (error != ENOSPC && error != EDQUOT && error != EFBIG) return failure;
        // The record was read, but this run's logs do not fit: serve what was read and refuse
        // changes until a compaction (retried in the background) has made room for them.
        record.generation = expected - 1;
        record.brokenError.store(error, std::memory_order_release);
        record.unrecordable = std::move(failure);
        return {};
    }
    publish(record, expected, std::move(logs));
    return recordDrops(record);
}

}  // namespace

void state_record_closer::operator()(state_record* record) const {
    std::unique_ptr<state_record> owned(record);
    if (owned->compactor.joinable()) {
        {
            std::lock_guard<std::mutex> stop(owned->stopLock);
            owned->stopping = true;
        }
        owned->stopSignal.notify_all();
        owned->compactor.join();
    }
    for (std::size_t i = 0; i < owned->shardCount; ++i) {
        shard_syncer& syncer = owned->syncers[i];
        if (!syncer.thread.joinable()) continue;
        {
            std::lock_guard<std::mutex> wake(syncer.wakeLock);
            syncer.stopping = true;
        }
        syncer.wake.notify_one();
        syncer.thread.join();
    }
    // What is still queued is written (its answers have not gone out: their loops stopped).
    for (std::size_t i = 0; i < owned->shardCount; ++i) flushQueued(*owned, i);
    syncShards(*owned);
}

state_record_opened openStateRecord(const std::string& directory,
                                    std::span<const std::shared_ptr<switch_bank>> hooks,
                                    const state_record_options& options) {
    state_record_opened opened;
    state_record_handle record(std::make_unique<state_record>().release());
    record->directory = directory;
    record->options = options;
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    record->shardCount =
        std::clamp<std::size_t>(options.logShards != 0 ? options.logShards : cpus, 1, mostShards);
    record->shards = std::make_unique<state_shard[]>(record->shardCount);
    record->syncers = std::make_unique<shard_syncer[]>(record->shardCount);
    record->hooks.reserve(hooks.size());
    for (const auto& hook : hooks) record->hooks.push_back({hook->path(), hook});
    if (std::string failure = restore(*record); !failure.empty()) {
        opened.failure = std::move(failure);
        return opened;
    }
    opened.unrecordable = record->unrecordable;
    state_record& started = *record;
    for (std::size_t i = 0; i < started.shardCount; ++i) {
        started.syncers[i].thread = std::thread([&started, i] { runSyncer(started, i); });
    }
    record->compactor = std::thread([&started] { runCompactor(started); });
    opened.record = std::move(record);
    return opened;
}

namespace {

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

// Queues the entry that sets `positions` to 0, to be applied as `kind`.
std::error_code queueZeroing(state_record& record, switch_bank& bank,
                             std::span<const std::int64_t> positions, queued_kind kind,
                             record_ticket& ticket, deferred_take* decided) {
    std::string& buffer = encodeBuffer();
    encodeZeroed(buffer, bank.path(), positions);
    std::vector<state_assignment>& assignments = assignmentBuffer();
    for (const std::int64_t position : positions) {
        assignments.push_back({static_cast<std::uint64_t>(position), 0});
    }
    return queueChange(record, bank.path(), &bank, kind, buffer, assignments, ticket, decided);
}

// Queues a change that has no bank to apply to and waits for its write here.
std::error_code recordAtOnce(state_record& record, std::string_view path, queued_kind kind,
                             std::string_view bytes) {
    record_ticket ticket;
    if (const std::error_code error = queueChange(record, path, nullptr, kind, bytes, {}, ticket))
        return error;
    if (!ticket) return {};
    return recordNow(record, ticket);
}

}  // namespace

void encodeStore(std::string_view path, std::span<const std::optional<std::int64_t>> elements,
                 encoded_store& out) {
    out.bytes.clear();
    out.assignments.clear();
    encodeStored(out.bytes, path, elements);
    if (!out.bytes.empty()) storedAssignments(out.assignments, elements);
}

std::error_code queueEncodedStore(state_record& record, switch_bank& bank, encoded_store& store,
                                  record_ticket& ticket) {
    const std::error_code error = queueChange(record, bank.path(), &bank, queued_kind::store,
                                              store.bytes, store.assignments, ticket);
    releaseLarge(store.bytes, store.assignments);
    return error;
}

std::error_code queueZeroed(state_record& record, switch_bank& bank,
                            std::span<const std::int64_t> positions, record_ticket& ticket) {
    ticket = {};
    if (positions.empty()) return {};
    return queueZeroing(record, bank, positions, queued_kind::take, ticket, nullptr);
}

std::error_code queueAssigned(state_record& record, switch_bank& bank,
                              std::span<const state_assignment> assignments,
                              record_ticket& ticket) {
    ticket = {};
    if (assignments.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodePairs(buffer, bank.path(), assignments);
    return queueChange(record, bank.path(), &bank, queued_kind::giveBack, buffer, assignments,
                       ticket);
}

std::error_code queueDecidedTake(state_record& record, switch_bank& bank,
                                 std::span<const std::int64_t> positions, deferred_take& decided,
                                 record_ticket& ticket) {
    return queueZeroing(record, bank, positions, queued_kind::decidedTake, ticket, &decided);
}

std::optional<std::error_code> recordedOutcome(state_record& record, record_ticket ticket) {
    state_shard& shard = record.shards[ticket.shard];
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
    thread_local std::vector<queued_apply> run;  // consecutive changes of one bank
    run.clear();
    switch_bank* runBank = nullptr;
    std::size_t from = 0;
    for (const queued_change& change : batch.changes) {
        if (change.bank != runBank) {
            if (runBank != nullptr) runBank->applyQueued(run, !error);
            run.clear();
            runBank = change.bank;
        }
        if (change.bank != nullptr) {
            run.push_back({change.kind, assignments.subspan(from, change.assignmentsEnd - from),
                           change.decided});
        }
        from = change.assignmentsEnd;
    }
    if (runBank != nullptr) runBank->applyQueued(run, !error);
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
    flushQueued(record, ticket.shard);
    return recordedOutcome(record, ticket).value_or(std::error_code{});
}

std::error_code recordStored(state_record& record, std::string_view path,
                             std::span<const std::optional<std::int64_t>> elements) {
    std::string& buffer = encodeBuffer();
    encodeStored(buffer, path, elements);
    return recordAtOnce(record, path, queued_kind::store, buffer);
}

std::error_code recordZeroed(state_record& record, std::string_view path,
                             std::span<const std::int64_t> positions) {
    if (positions.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodeZeroed(buffer, path, positions);
    return recordAtOnce(record, path, queued_kind::take, buffer);
}

std::error_code recordAssigned(state_record& record, std::string_view path,
                               std::span<const state_assignment> assignments) {
    if (assignments.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodePairs(buffer, path, assignments);
    return recordAtOnce(record, path, queued_kind::giveBack, buffer);
}

std::error_code flushStateRecord(state_record& record) {
    return syncShards(record);
}

std::string compactStateRecord(state_record& record) {
    std::lock_guard<std::mutex> guard(record.background);
    return compactLocked(record);
}

bool stateRecordAccepts(const state_record& record) {
    return record.brokenError.load(std::memory_order_acquire) == 0;
}

}  // namespace corvane
