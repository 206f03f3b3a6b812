// The durable record of every hook's switch states: restored at start-up, appended per change.
//
// Files in the directory: `states.snapshot` (every hook's states, and the generation of the
// first log to apply after it), `states.<generation>.log` (changes, appended in hook-lock order)
// and `lock` (held with flock by the one process that uses the directory).
//
// Compaction: a new log is made and published to the appenders; then each hook's states are
// copied under its lock into a new snapshot, which is synced and renamed over the old one; then
// the older logs are dropped. A change recorded before its hook's copy is in the snapshot; one
// recorded after it loaded the new log under the hook's lock, which it took after the copy did,
// so it is in the new log. Entries only assign values, so replaying the new log's changes that
// the snapshot already holds gives the same states. A crash at any step leaves either the old
// snapshot with every log since it, or the new snapshot with the new log.
#include "webhooks/state_record.hpp"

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
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "webhooks/whole_file.hpp"

namespace corvane {

namespace {

constexpr const char* snapshotName = "states.snapshot";
constexpr const char* snapshotTemporary = "states.snapshot.tmp";
constexpr std::size_t snapshotChunk = std::size_t{1} << 20;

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
    std::shared_ptr<switch_states> states;
};

std::string logName(std::uint64_t generation) {
    return "states." + std::to_string(generation) + ".log";
}

// The generation of a log file's name, or nothing for any other name.
std::optional<std::uint64_t> logGeneration(std::string_view name) {
    constexpr std::string_view prefix = "states.", suffix = ".log";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    std::uint64_t generation = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        generation = generation * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return generation;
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

struct state_record {
    std::string directory;
    unique_fd folder;
    unique_fd lock;
    std::vector<tracked_hook> hooks;
    state_record_options options;

    // Read by every append; written only when the log changes or an append fails.
    alignas(64) std::atomic<int> logFd{-1};
    std::atomic<int> brokenError{0};
    // Written by an append only when it is still false, so the line is rarely contended.
    alignas(64) std::atomic<bool> dirty{false};

    // One flush or compaction at a time; the fields below belong to whoever holds it.
    alignas(64) std::mutex background;
    unique_fd log;
    std::uint64_t oldestLog = 0;
    std::uint64_t generation = 0;
    std::uint64_t snapshotBytes = 0;
    std::chrono::steady_clock::time_point nextFlush;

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

std::error_code append(state_record& record, const std::string& bytes) {
    if (const int broken = record.brokenError.load(std::memory_order_acquire)) {
        return {broken, std::generic_category()};
    }
    const int fd = record.logFd.load(std::memory_order_acquire);
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) {
        if (!record.dirty.load(std::memory_order_relaxed)) {
            record.dirty.store(true, std::memory_order_release);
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

// Syncs the log, and the log that a compaction just retired, if anything was appended.
std::error_code flushLocked(state_record& record, int retired) {
    record.nextFlush = std::chrono::steady_clock::now() + record.options.flushInterval;
    if (!record.dirty.exchange(false, std::memory_order_acq_rel)) return {};
    for (const int fd : {record.log.fd, retired}) {
        if (fd >= 0 && ::fdatasync(fd) != 0) {
            const int error = errno;
            int expected = 0;
            // What the kernel failed to write is gone from its cache: only a snapshot of
            // memory can restore it, so appends stop until compaction has written one.
            record.brokenError.compare_exchange_strong(expected, error);
            record.dirty.store(true);
            return {error, std::generic_category()};
        }
    }
    return {};
}

std::string syncFolder(state_record& record) {
    if (::fsync(record.folder.fd) != 0) return fileFailure(record, ".", systemReason(errno));
    return {};
}

// A new, synced log with its header, made under a temporary name so that it never exists torn.
std::string createLog(state_record& record, std::uint64_t generation, unique_fd& out) {
    const std::string name = logName(generation);
    const std::string temporary = name + ".tmp";
    unique_fd file(::openat(record.folder.fd, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    if (file.fd < 0) return fileFailure(record, temporary, systemReason(errno));
    std::string header;
    encodeHeader(header, {state_file_kind::log, generation});
    if (!writeAll(file.fd, header) || ::fdatasync(file.fd) != 0 ||
        ::renameat(record.folder.fd, temporary.c_str(), record.folder.fd, name.c_str()) != 0) {
        const std::string failure = fileFailure(record, temporary, systemReason(errno));
        ::unlinkat(record.folder.fd, temporary.c_str(), 0);
        return failure;
    }
    if (std::string failure = syncFolder(record); !failure.empty()) return failure;
    out = std::move(file);
    return {};
}

// Writes every hook's states, each copied under its lock, to the temporary snapshot. Passes
// every hook's lock even after a failure: then no append can still be using `retired`.
std::string writeSnapshot(state_record& record, std::uint64_t firstLog, int retired) {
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
            std::lock_guard<std::mutex> guard(hook.states->lock);
            if (failure.empty()) entries += encodeRun(buffer, hook.path, 0, hook.states->values);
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

std::string compactLocked(state_record& record) {
    const std::uint64_t next = record.generation + 1;
    unique_fd fresh;
    if (std::string failure = createLog(record, next, fresh); !failure.empty()) return failure;
    unique_fd retired = std::exchange(record.log, std::move(fresh));
    record.logFd.store(record.log.fd, std::memory_order_release);
    record.generation = next;
    record.brokenError.store(0, std::memory_order_release);

    std::string failure = writeSnapshot(record, next, retired.fd);
    retired.reset();
    if (!failure.empty()) {
        // The old snapshot and every log since it are still in place.
        ::unlinkat(record.folder.fd, snapshotTemporary, 0);
        return failure;
    }
    for (std::uint64_t old = record.oldestLog; old < next; ++old) {
        ::unlinkat(record.folder.fd, logName(old).c_str(), 0);
    }
    record.oldestLog = next;
    return syncFolder(record);
}

bool compactionDue(state_record& record) {
    if (record.brokenError.load(std::memory_order_acquire) != 0) return true;
    if (record.options.compactLogBytes == 0) return false;
    struct stat info {};
    if (::fstat(record.log.fd, &info) != 0) return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    return size > record.options.compactLogBytes && size > record.snapshotBytes;
}

void runFlusher(state_record& record) {
    std::unique_lock<std::mutex> stop(record.stopLock);
    while (!record.stopSignal.wait_for(stop, record.options.flushInterval,
                                       [&] { return record.stopping; })) {
        stop.unlock();
        {
            std::lock_guard<std::mutex> guard(record.background);
            flushLocked(record, -1);
            // A failure leaves the files readable; the next interval tries again.
            if (compactionDue(record)) compactLocked(record);
        }
        stop.lock();
    }
}

using hook_index = std::unordered_map<std::string_view, std::size_t>;

void applyEntry(state_record& record, const hook_index& index, const state_entry& entry) {
    const auto found = index.find(entry.path);
    if (found == index.end()) return;
    std::vector<std::int64_t>& values = record.hooks[found->second].states->values;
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

// Applies a log's entries up to its last whole one, whose end is returned in `wholeEnd`.
std::string restoreLog(state_record& record, const hook_index& index, std::uint64_t generation,
                       std::size_t& wholeEnd) {
    const std::string name = logName(generation);
    std::string bytes;
    state_file_header header;
    if (std::string failure = readRecordFile(record, name, state_file_kind::log, bytes, header);
        !failure.empty()) {
        return failure;
    }
    if (header.generation != generation) {
        return fileFailure(record, name,
                           "header names generation " + std::to_string(header.generation));
    }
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
        offset += decoded.size;
    }
    wholeEnd = offset;
    return {};
}

// The log generations in the folder, sorted; removes temporary files a crash left behind.
std::string listFolder(state_record& record, std::vector<std::uint64_t>& logs, bool& hasSnapshot) {
    const int copy = ::dup(record.folder.fd);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (listing == nullptr) {
        const int error = errno;
        if (copy >= 0) ::close(copy);
        return "state record " + record.directory + ": cannot list: " + systemReason(error);
    }
    std::vector<std::string> temporaries;
    errno = 0;
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        if (name == snapshotName) hasSnapshot = true;
        if (const auto generation = logGeneration(name)) logs.push_back(*generation);
        if (name.starts_with("states.") && name.ends_with(".tmp")) temporaries.emplace_back(name);
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0)
        return "state record " + record.directory + ": cannot list: " + systemReason(error);
    for (const std::string& name : temporaries) ::unlinkat(record.folder.fd, name.c_str(), 0);
    std::sort(logs.begin(), logs.end());
    return {};
}

std::string openFolder(state_record& record) {
    const char* path = record.directory.c_str();
    record.folder = unique_fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (record.folder.fd < 0 && errno == ENOENT && ::mkdir(path, 0700) == 0) {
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

// Restores the hooks from the snapshot and the logs after it, and opens the newest log.
std::string restore(state_record& record) {
    if (std::string failure = openFolder(record); !failure.empty()) return failure;
    std::vector<std::uint64_t> logs;
    bool hasSnapshot = false;
    if (std::string failure = listFolder(record, logs, hasSnapshot); !failure.empty()) {
        return failure;
    }
    hook_index index;
    index.reserve(record.hooks.size());
    for (std::size_t i = 0; i < record.hooks.size(); ++i) index.emplace(record.hooks[i].path, i);

    std::uint64_t firstLog = logs.empty() ? 1 : logs.front();
    if (hasSnapshot) {
        if (std::string failure = restoreSnapshot(record, index, firstLog); !failure.empty()) {
            return failure;
        }
        // Logs before the snapshot's first one are what a crash left of the last compaction.
        for (const std::uint64_t old : logs) {
            if (old < firstLog) ::unlinkat(record.folder.fd, logName(old).c_str(), 0);
        }
        std::erase_if(logs, [&](std::uint64_t generation) { return generation < firstLog; });
        if (logs.empty() || logs.front() != firstLog) {
            return fileFailure(record, logName(firstLog), "missing");
        }
    }
    for (std::size_t i = 1; i < logs.size(); ++i) {
        if (logs[i] != logs[i - 1] + 1)
            return fileFailure(record, logName(logs[i - 1] + 1), "missing");
    }

    std::size_t wholeEnd = 0;
    for (const std::uint64_t generation : logs) {
        if (std::string failure = restoreLog(record, index, generation, wholeEnd);
            !failure.empty()) {
            return failure;
        }
    }
    record.oldestLog = firstLog;
    if (logs.empty()) {
        record.generation = firstLog;
        return createLog(record, firstLog, record.log);
    }
    record.generation = logs.back();
    const std::string name = logName(record.generation);
    record.log =
        unique_fd(::openat(record.folder.fd, name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (record.log.fd < 0) return fileFailure(record, name, systemReason(errno));
    // Appending goes on after the last whole entry, not after what a crash cut short.
    struct stat info {};
    if (::fstat(record.log.fd, &info) != 0) return fileFailure(record, name, systemReason(errno));
    if (static_cast<std::uint64_t>(info.st_size) > wholeEnd &&
        (::ftruncate(record.log.fd, static_cast<off_t>(wholeEnd)) != 0 ||
         ::fdatasync(record.log.fd) != 0)) {
        return fileFailure(record, name, systemReason(errno));
    }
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
    flushLocked(*owned, -1);
}

state_record_opened openStateRecord(const std::string& directory, std::span<const webhook> hooks,
                                    const state_record_options& options) {
    state_record_opened opened;
    state_record_handle record(std::make_unique<state_record>().release());
    record->directory = directory;
    record->options = options;
    record->hooks.reserve(hooks.size());
    for (const webhook& hook : hooks) record->hooks.push_back({hook.Path, hook.SwitchStates});
    if (std::string failure = restore(*record); !failure.empty()) {
        opened.failure = std::move(failure);
        return opened;
    }
    record->logFd.store(record->log.fd, std::memory_order_release);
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
    return append(record, buffer);
}

std::error_code recordZeroed(state_record& record, std::string_view path,
                             std::span<const std::int64_t> positions) {
    if (positions.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodeZeroed(buffer, path, positions);
    return append(record, buffer);
}

std::error_code recordAssigned(state_record& record, std::string_view path,
                               std::span<const state_assignment> assignments) {
    if (assignments.empty()) return {};
    std::string& buffer = encodeBuffer();
    encodePairs(buffer, path, assignments);
    return append(record, buffer);
}

std::error_code flushStateRecord(state_record& record) {
    std::lock_guard<std::mutex> guard(record.background);
    return flushLocked(record, -1);
}

std::string compactStateRecord(state_record& record) {
    std::lock_guard<std::mutex> guard(record.background);
    return compactLocked(record);
}

}  // namespace corvane
