// Restore: the snapshot, then every log generation after it in order, each log up to its last
// whole entry; then the drops of values recorded past a hook's switches, and a new generation
// for this run's changes.
#include "service/states/record/restore.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/states/record/compaction.hpp"
#include "service/states/record/group_commit.hpp"
#include "service/states/record/record_files.hpp"
#include "service/states/record/record_format.hpp"
#include "service/states/switch_bank.hpp"
#include "webhooks/whole_file.hpp"

namespace corvane {

namespace {

using hook_index = std::unordered_map<std::string_view, std::size_t>;

void applyEntry(state_record& record, const hook_index& index, const state_entry& entry) {
    const auto found = index.find(entry.path);
    if (found == index.end()) return;
    tracked_hook& hook = record.hooks[found->second];
    const std::span<std::int64_t> values = hook.restored;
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
    } else if (entry.kind == state_entry_kind::changedAt) {
        hook.restoredAt = static_cast<std::int64_t>(entry.first);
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

// Records, for each hook whose record holds positions past its switches, that they are gone,
// and syncs: the values dropped then stay dropped whatever the switch counts of later starts.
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

}  // namespace

// Restores the hooks from the snapshot and the generations after it, then starts a new one.
std::string restoreRecord(state_record& record) {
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

}  // namespace corvane
