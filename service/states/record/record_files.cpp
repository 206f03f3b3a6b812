// The record's files: their names, the directory's listing, its lock, and the failure lines that
// name a file.
//
// Files in the directory: `states.snapshot` (every hook's states, and the first log generation
// to apply after it), `states.<generation>.<shard>.log` (changes, appended in hook-lock order)
// and `lock` (held with flock by the one process that uses the directory). A generation has one
// log per shard so that hooks on different shards do not queue on one file's kernel lock; a
// hook appends to the shard of its path's hash, which is fixed while the process runs, and each
// process run starts a generation of its own, so a hook's changes within one generation are all
// in one file, in order.
#include "service/states/record/record_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvane {

std::string logName(std::uint64_t generation, std::size_t shard) {
    return "states." + std::to_string(generation) + "." + std::to_string(shard) + ".log";
}

namespace {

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

}  // namespace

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

std::string fileFailure(const state_record& record, std::string_view name, std::string_view what) {
    std::string text = "state record ";
    text += record.directory;
    text += '/';
    text += name;
    text += ": ";
    text += what;
    return text;
}

std::string syncFolder(state_record& record) {
    if (::fsync(record.folder.fd) != 0) return fileFailure(record, ".", systemReason(errno));
    return {};
}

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

}  // namespace corvane
