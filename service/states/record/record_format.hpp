// The byte layout of the state record's files: a versioned header, then checksummed entries.
//
// An entry is a frame of three little-endian 32-bit words (the payload's length, the CRC-32C of
// those four length bytes, the CRC-32C of the payload), then the payload: its kind, three zero
// bytes, the path's length (32 bits), the path, and what the kind carries. Entries delimit
// themselves and are checked one by one, so any number may be written at once. The length has
// a check of its own so that a damaged length is told apart from a file cut short: only a
// length that checks may run past the end of the file. Files of version 1 (a frame of length
// and one checksum over length and payload) and of version 2 (no changedAt entries: the time of
// a hook's last change is then not known) are still read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/states/record/crc32c.hpp"
#include "service/states/state_assignment.hpp"

namespace corvane {

inline constexpr std::uint32_t stateRecordVersion = 3;        // written
inline constexpr std::uint32_t oldestStateRecordVersion = 1;  // still read
inline constexpr std::size_t stateHeaderSize = 32;

enum class state_file_kind : std::uint32_t { log = 1, snapshot = 2 };

// A snapshot's generation is the first log generation to apply after it; a log's is its own.
// A generation's logs are its shards: each hook appends to one of them.
struct state_file_header {
    state_file_kind kind = state_file_kind::log;
    std::uint64_t generation = 0;
    std::uint16_t shard = 0;
    std::uint16_t shardCount = 1;
    std::uint32_t version = stateRecordVersion;  // the layout of the file's entries
};

void encodeHeader(std::string& out, const state_file_header& header);

// Empty when `bytes` starts with a whole header of a version this build reads (then stored in
// `header`), else why not. `encodeHeader` writes the current version.
std::string decodeHeader(std::string_view bytes, state_file_header& header);

enum class state_entry_kind : std::uint8_t {
    run = 1,        // values for the positions first, first + 1, ...
    pairs = 2,      // scattered positions, each with its value
    end = 3,        // closes a snapshot; carries the number of entries before it
    drop = 4,       // positions from first on read 0: what a hook with fewer switches dropped
    changedAt = 5,  // the time of the hook's last change, seconds since the epoch (version 3)
};

// Appends one entry, or for a run longer than one entry holds, several; returns how many.
std::size_t encodeRun(std::string& out, std::string_view path, std::uint64_t first,
                      std::span<const std::int64_t> values);
void encodePairs(std::string& out, std::string_view path,
                 std::span<const state_assignment> assignments);
void encodeEnd(std::string& out, std::uint64_t entryCount);
void encodeDrop(std::string& out, std::string_view path, std::uint64_t first);
void encodeChangedAt(std::string& out, std::string_view path, std::int64_t seconds);

// The positions of `elements` that hold a value, as one run when there is no gap, else as pairs.
void encodeStored(std::string& out, std::string_view path,
                  std::span<const std::optional<std::int64_t>> elements);

// The given positions set to 0.
void encodeZeroed(std::string& out, std::string_view path, std::span<const std::int64_t> positions);

// A decoded entry; its views point into the bytes it was decoded from.
struct state_entry {
    state_entry_kind kind = state_entry_kind::end;
    std::string_view path;
    std::uint64_t first = 0;  // run, drop: first position; end: the entry count; changedAt:
                              // the time, as two's complement
    std::uint64_t count = 0;  // values of a run or assignments of pairs
    std::string_view items;   // count values or count (position, value) pairs, little-endian
};

std::int64_t runValue(const state_entry& entry, std::uint64_t index);
state_assignment pairAt(const state_entry& entry, std::uint64_t index);

enum class entry_outcome {
    whole,  // `entry` is set and `size` bytes were used
    // The file's tail as a crash leaves it: the bytes end inside an entry, or the entry fails
    // its check and only zeros follow (blocks a power cut left unwritten read as zeros).
    cut,
    damaged,  // the bytes cannot be an entry followed by more: `reason` says why
};

struct decoded_entry {
    entry_outcome outcome = entry_outcome::cut;
    std::size_t size = 0;
    state_entry entry;
    std::string reason;
};

// Decodes the entry at the start of `rest`, which runs to the end of its file, in the layout of
// that file's version.
decoded_entry decodeEntry(std::string_view rest, std::uint32_t version = stateRecordVersion);

}  // namespace corvane
