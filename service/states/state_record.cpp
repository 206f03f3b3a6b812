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
// Compaction: a new generation is made and published to the appenders; then each hook's states
// are copied under its lock into a new snapshot, which is synced and renamed over the old one;
// then the older generations are dropped. A change recorded before its hook's copy is in the
// snapshot; one recorded after it loaded the new log under the hook's lock, which it took after
// the copy did, so it is in the new generation. Entries only assign values, so replaying the new
// generation's changes that the snapshot already holds gives the same states. A crash at any
// step leaves either the old snapshot with every generation since it, or the new snapshot with
// the new generation.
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

#include "service/states/switch_bank.hpp"
#include "webhooks/whole_file.hpp"

namespace corvane {

namespace {

constexpr const char* snapshotName = "states.snapshot";
constexpr const char* snapshotTemporary = "states.snapshot.tmp";
constexpr std::size_t snapshotChunk = std::size_t{1} << 20;
constexpr std::size_t mostShards = 16;

struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int descriptor) : fd(descriptor) {}
    unique_fd(unique_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~unique_fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct tracked_hook {
    std::string path;
    std::shared_ptr<switch_bank> states;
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

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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

// One log of the current generation, read by every append of its hooks.
struct alignas(64) state_shard {
    std::atomic<int> fd{-1};
    // Written by an append only when it is still false, so the line is rarely contended.
    std::atomic<bool> dirty{false};
};

struct state_record {
    std::string directory;
    unique_fd folder;
    unique_fd lock;
    std::vector<tracked_hook> hooks;
    state_record_options options;
    std::size_t shardCount = 1;
    std::unique_ptr<state_shard[]> shards;

    // Read by every append; set when an append or a sync fails, cleared by a compaction.
    alignas(64) std::atomic<int> brokenError{0};

    // One flush or compaction at a time; the fields below belong to whoever holds it.
    alignas(64) std::mutex background;
    std::vector<unique_fd> logs;  // own the shards' descriptors
    std::uint64_t oldestGeneration = 0;
    std::uint64_t generation = 0;
    std::uint64_t snapshotBytes = 0;
    std::chrono::steady_clock::time_point nextFlush;
    std::chrono::steady_clock::time_point nextCompaction;  // after a failed one
    std::chrono::milliseconds compactionBackoff{0};

    std::mutex stopLock;
    std::condition_variable stopSignal;
    bool stopping = false;
    std::thread flusher;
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

std::error_code append(state_record& record, std::string_view path, const std::string& bytes) {
    if (const int broken = record.brokenError.load(std::memory_order_acquire)) {
        return {broken, std::generic_category()};
    }
    state_shard& shard = record.shards[std::hash<std::string_view>{}(path) % record.shardCount];
    const int fd = shard.fd.load(std::memory_order_acquire);
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) {
        if (!shard.dirty.load(std::memory_order_relaxed)) {
            shard.dirty.store(true, std::memory_order_release);
        }
        return {};
    }
    // Another hook may append right after a short write, so its rest cannot follow; the cut
    // entry stays the file's tail while no append succeeds until compaction starts a new log.
    const int error = n < 0 ? errno : shortWriteError(fd);
    int expected = 0;
    record.brokenError.compare_exchange_strong(expected, error, std::memory_order_acq_rel);
    return {error, std::generic_category()};
}

std::string& encodeBuffer() {
    thread_local std::string buffer;
    buffer.clear();
    return buffer;
}

// Syncs each shard that was appended to, and the logs a compaction just retired.
std::error_code flushLocked(state_record& record, const std::vector<unique_fd>& retired) {
    record.nextFlush = std::chrono::steady_clock::now() + record.options.flushInterval;
    std::error_code result;
    for (std::size_t i = 0; i < record.shardCount; ++i) {
        state_shard& shard = record.shards[i];
        if (!shard.dirty.exchange(false, std::memory_order_acq_rel)) continue;
        for (const int fd : {record.logs[i].fd, i < retired.size() ? retired[i].fd : -1}) {
            if (fd < 0 || ::fdatasync(fd) == 0) continue;
            const int error = errno;
            int expected = 0;
            // What the kernel failed to write is gone from its cache: only a snapshot of
            // memory can restore it, so appends stop until compaction has written one.
            record.brokenError.compare_exchange_strong(expected, error);
            result = {error, std::generic_category()};
        }
    }
    return result;
}

std::string syncFolder(state_record& record) {
    if (::fsync(record.folder.fd) != 0) return fileFailure(record, ".", systemReason(errno));
    return {};
}

// A new generation of synced logs with their headers, each made under a temporary name so that
// none exists torn; a crash between the renames leaves a generation without entries.
std::string createGeneration(state_record& record, std::uint64_t generation,
                             std::vector<unique_fd>& out) {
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
            failure = fileFailure(record, temporary, systemReason(errno));
        }
        files.push_back(std::move(file));
    }
    for (std::size_t shard = 0; shard < files.size() && failure.empty(); ++shard) {
        const std::string name = logName(generation, shard);
        const std::string temporary = name + ".tmp";
        if (::renameat(record.folder.fd, temporary.c_str(), record.folder.fd, name.c_str()) != 0) {
            failure = fileFailure(record, temporary, systemReason(errno));
        }
    }
    if (failure.empty()) failure = syncFolder(record);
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

// Makes `generation` the one that appends go to; returns the logs it replaces.
std::vector<unique_fd> publish(state_record& record, std::uint64_t generation,
                               std::vector<unique_fd> logs) {
    std::vector<unique_fd> retired = std::exchange(record.logs, std::move(logs));
    for (std::size_t i = 0; i < record.shardCount; ++i) {
        record.shards[i].fd.store(record.logs[i].fd, std::memory_order_release);
    }
    record.generation = generation;
    record.brokenError.store(0, std::memory_order_release);
    return retired;
}

// Writes every hook's states, each copied under its lock, to the temporary snapshot. Passes
// every hook's lock even after a failure: then no append can still be using `retired`.
std::string writeSnapshot(state_record& record, std::uint64_t firstLog,
                          const std::vector<unique_fd>& retired) {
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
        if (std::chrono::steady_clock::now() >= record.nextFlush) flushLocked(record, retired);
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
    if (!writeAll(file.fd, buffer) || ::fdatasync(file.fd) != 0 ||
        ::renameat(record.folder.fd, snapshotTemporary, record.folder.fd, snapshotName) != 0) {
        return fileFailure(record, snapshotTemporary, systemReason(errno));
    }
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
        }
    }
    record.oldestGeneration = std::max(record.oldestGeneration, first);
}

std::string compactLocked(state_record& record) {
    const std::uint64_t next = record.generation + 1;
    std::vector<unique_fd> fresh;
    if (std::string failure = createGeneration(record, next, fresh); !failure.empty()) {
        return failure;
    }
    std::vector<unique_fd> retired = publish(record, next, std::move(fresh));
    std::string failure = writeSnapshot(record, next, retired);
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
    if (std::chrono::steady_clock::now() < record.nextCompaction) return false;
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

// Compacts when due; a failure waits twice as long each time before the next try, up to a minute.
void compactIfDue(state_record& record) {
    if (!compactionDue(record)) return;
    if (compactLocked(record).empty()) {
        record.compactionBackoff = std::chrono::milliseconds(0);
        return;
    }
    record.compactionBackoff =
        std::min(std::max(record.compactionBackoff * 2, record.options.flushInterval),
                 std::chrono::milliseconds(std::chrono::minutes(1)));
    record.nextCompaction = std::chrono::steady_clock::now() + record.compactionBackoff;
}

void runFlusher(state_record& record) {
    std::unique_lock<std::mutex> stop(record.stopLock);
    while (!record.stopSignal.wait_for(stop, record.options.flushInterval,
                                       [&] { return record.stopping; })) {
        stop.unlock();
        {
            std::lock_guard<std::mutex> guard(record.background);
            flushLocked(record, {});
            compactIfDue(record);
        }
        stop.lock();
    }
}

using hook_index = std::unordered_map<std::string_view, std::size_t>;

void applyEntry(state_record& record, const hook_index& index, const state_entry& entry) {
    const auto found = index.find(entry.path);
    if (found == index.end()) return;
    const std::span<std::int64_t> values = record.hooks[found->second].states->startValues();
    if (entry.kind == state_entry_kind::run) {
        if (entry.first >= values.size()) return;
        const std::uint64_t count =
            std::min<std::uint64_t>(entry.count, values.size() - entry.first);
        for (std::uint64_t i = 0; i < count; ++i) values[entry.first + i] = runValue(entry, i);
    } else if (entry.kind == state_entry_kind::pairs) {
        for (std::uint64_t i = 0; i < entry.count; ++i) {
            const state_assignment assignment = pairAt(entry, i);
            if (assignment.position < values.size()) values[assignment.position] = assignment.value;
        }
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
        const decoded_entry decoded = decodeEntry(std::string_view(bytes).substr(offset));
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
        const decoded_entry decoded = decodeEntry(std::string_view(bytes).substr(offset));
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
// making short, before any append: its other logs are then empty and are removed.
std::string restoreGeneration(state_record& record, const hook_index& index,
                              std::uint64_t generation, const std::vector<std::uint64_t>& shards,
                              bool last) {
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
    }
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
        if (std::string failure = restoreGeneration(record, index, generation, shards, last);
            !failure.empty()) {
            return failure;
        }
        ++expected;
    }
    record.oldestGeneration = first;
    std::vector<unique_fd> logs;
    if (std::string failure = createGeneration(record, expected, logs); !failure.empty()) {
        return failure;
    }
    publish(record, expected, std::move(logs));
    return {};
}

}  // namespace

void state_record_closer::operator()(state_record* record) const {
    std::unique_ptr<state_record> owned(record);
    if (owned->flusher.joinable()) {
        {
            std::lock_guard<std::mutex> stop(owned->stopLock);
            owned->stopping = true;
        }
        owned->stopSignal.notify_all();
        owned->flusher.join();
    }
    std::lock_guard<std::mutex> guard(owned->background);
    if (!owned->logs.empty()) flushLocked(*owned, {});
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
    record->hooks.reserve(hooks.size());
    for (const auto& hook : hooks) record->hooks.push_back({hook->path(), hook});
    if (std::string failure = restore(*record); !failure.empty()) {
        opened.failure = std::move(failure);
        return opened;
    }
    record->nextFlush = std::chrono::steady_clock::now() + options.flushInterval;
    state_record& started = *record;
    record->flusher = std::thread([&started] { runFlusher(started); });
    opened.record = std::move(record);
    return opened;
}

std::error_code recordStored(state_record& record, std::string_view path,
                             std::span<const std::optional<std::int64_t>> elements) {
    std::string& buffer = encodeBuffer();
    encodeStored(buffer, path, elements);
    if (buffer.empty()) return {};
    return append(record, path, buffer);
}

std::error_code recordZeroed(state_record& record, std::string_view path,
                             std::span<const std::int64_t> positions) {
    if (positions.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodeZeroed(buffer, path, positions);
    return append(record, path, buffer);
}

std::error_code recordAssigned(state_record& record, std::string_view path,
                               std::span<const state_assignment> assignments) {
    if (assignments.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodePairs(buffer, path, assignments);
    return append(record, path, buffer);
}

std::error_code flushStateRecord(state_record& record) {
    std::lock_guard<std::mutex> guard(record.background);
    return flushLocked(record, {});
}

std::string compactStateRecord(state_record& record) {
    std::lock_guard<std::mutex> guard(record.background);
    return compactLocked(record);
}

}  // namespace corvane
