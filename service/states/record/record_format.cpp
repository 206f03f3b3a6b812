// The byte layout of the state record's files: a versioned header, then checksummed entries.
#include "service/states/record/record_format.hpp"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

// Turns headers and entries into little-endian bytes and back, keeping no state between calls.
// Each entry encoder appends to the caller's string in the same order: beginEntry reserves the
// frame, the payload is appended behind it, and finishEntry fills in length and checksums. On
// reading, decodeHeader yields the file's version, which decodeEntry needs to choose the frame
// layout and the kinds it accepts. decodeEntry checks the frame before it looks into the payload,
// and leaves values undecoded in `items` for runValue and pairAt to read one at a time.
constexpr char magic[8] = {'C', 'O', 'R', 'V', 'S', 'T', 'A', 'T'};
constexpr std::size_t frameSize = 12;        // payload length, its check, the payload's checksum
constexpr std::size_t oldFrameSize = 8;      // version 1: length, checksum of length and payload
constexpr std::size_t payloadHead = 8;       // kind, three zero bytes, path length
// The payload's 8-byte head plus one 8-byte word, with an empty path. Both frame decoders reject
// anything shorter, and decodeEntry's subtractions rely on that.
constexpr std::size_t smallestPayload = 16;  // an end entry
constexpr std::size_t largestPayload = std::size_t{1} << 30;
// Half of the largest payload goes to values, 67108608 of 8 bytes, and the rest is left for the
// path and the fixed words. mostPairs halves the count because a pair takes 16 bytes, so a full
// entry of either kind carries the same number of item bytes.
constexpr std::size_t longestRun = (largestPayload - 4096) / 8 / 2;
constexpr std::size_t mostPairs = longestRun / 2;

// Shifting makes the byte order independent of the host: 0x01020304 is appended as 04 03 02 01.
void putU32(std::string& out, std::uint32_t value) {
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    out.append(bytes, 4);
}

void putU64(std::string& out, std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    out.append(bytes, 8);
}

// Reads from the highest byte down. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended into the higher bits. Nothing is bounds-checked here, so callers first make sure
// that four bytes exist at `at`.
std::uint32_t getU32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint64_t getU64(std::string_view bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Overwrites in place, so the four bytes must already exist; beginEntry's reserved frame provides
// them.
void writeU32At(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

// Starts an entry: room for the frame, then the payload's head. Returns where the frame begins.
std::size_t beginEntry(std::string& out, state_entry_kind kind, std::string_view path) {
    const std::size_t start = out.size();
    out.append(frameSize, '\0');
    out.push_back(static_cast<char>(kind));
    out.append(3, '\0');
    putU32(out, static_cast<std::uint32_t>(path.size()));
    out.append(path);
    return start;
}

// Fills in the frame once the payload is complete.
void finishEntry(std::string& out, std::size_t start) {
    // The frame is not counted: an entry of 36 bytes in all stores the length 24.
    const auto payloadLength = static_cast<std::uint32_t>(out.size() - start - frameSize);
    writeU32At(out, start, payloadLength);
    const std::string_view entry(out.data() + start, out.size() - start);
    // Reads the length bytes back through the view, so the length has to be written first. The
    // view stays valid because writeU32At never resizes the string.
    writeU32At(out, start + 4, crc32c(entry.substr(0, 4)));
    writeU32At(out, start + 8, crc32c(entry.substr(frameSize)));
}

// True for empty input as well.
bool allZero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Whether nothing but zeros follows the first `size` bytes of `rest`.
bool zerosAfter(std::string_view rest, std::size_t size) {
    return size >= rest.size() || allZero(rest.substr(size));
}

decoded_entry damaged(std::string reason) {
    decoded_entry result;
    result.outcome = entry_outcome::damaged;
    result.reason = std::move(reason);
    return result;
}

}  // namespace

// Fills 32 bytes: magic at 0, version at 8, kind at 12, generation at 16, shard numbers at 24 and
// the checksum at 28. decodeHeader reads the same offsets, so the two must change together.
void encodeHeader(std::string& out, const state_file_header& header) {
    const std::size_t start = out.size();
    out.append(magic, sizeof magic);
    putU32(out, stateRecordVersion);
    putU32(out, static_cast<std::uint32_t>(header.kind));
    putU64(out, header.generation);
    // Shard in the low half, shard count in the high half: shard 2 of 8 is stored as 0x00080002.
    putU32(out, std::uint32_t{header.shard} | std::uint32_t{header.shardCount} << 16);
    // Counts from `start`, so the header may follow other bytes in `out`; the checksum covers the
    // 28 bytes before itself.
    putU32(out, crc32c(std::string_view(out).substr(start, stateHeaderSize - 4)));
}

// The size is checked first because the reads after it are unchecked. The version is judged before
// the checksum, so that a file of another version is reported as that and not as a mismatch.
std::string decodeHeader(std::string_view bytes, state_file_header& header) {
    if (bytes.size() < stateHeaderSize) return "header cut short";
    if (std::memcmp(bytes.data(), magic, sizeof magic) != 0)
        return "not a state record (bad magic)";
    const std::uint32_t version = getU32(bytes, 8);
    if (version < oldestStateRecordVersion || version > stateRecordVersion) {
        return "format version " + std::to_string(version) + ", this build reads versions " +
               std::to_string(oldestStateRecordVersion) + " to " +
               std::to_string(stateRecordVersion);
    }
    if (crc32c(bytes.substr(0, stateHeaderSize - 4)) != getU32(bytes, stateHeaderSize - 4)) {
        return "header checksum mismatch";
    }
    const std::uint32_t kind = getU32(bytes, 12);
    if (kind != static_cast<std::uint32_t>(state_file_kind::log) &&
        kind != static_cast<std::uint32_t>(state_file_kind::snapshot)) {
        return "unknown file kind " + std::to_string(kind);
    }
    header.kind = static_cast<state_file_kind>(kind);
    header.version = version;
    const std::uint32_t shards = getU32(bytes, 24);
    // Shards count from 0, so the shard must be below the count: 7 of 8 passes, 8 of 8 does not,
    // and a count of 0 is refused.
    if ((shards >> 16) == 0 || (shards & 0xFFFF) >= (shards >> 16)) return "bad shard numbers";
    header.generation = getU64(bytes, 16);
    header.shard = static_cast<std::uint16_t>(shards & 0xFFFF);
    header.shardCount = static_cast<std::uint16_t>(shards >> 16);
    return {};
}

// Splits at longestRun values, moving `first` along: longestRun + 10 values from position 0 give a
// second entry of 10 values starting at position longestRun. Empty `values` still append one entry
// with count 0, since the loop tests at its end.
std::size_t encodeRun(std::string& out, std::string_view path, std::uint64_t first,
                      std::span<const std::int64_t> values) {
    std::size_t entries = 0;
    do {
        const std::size_t count = std::min(values.size(), longestRun);
        const std::size_t start = beginEntry(out, state_entry_kind::run, path);
        putU64(out, first);
        putU64(out, count);
        for (const std::int64_t value : values.first(count)) {
            putU64(out, static_cast<std::uint64_t>(value));
        }
        finishEntry(out, start);
        first += count;
        values = values.subspan(count);
        ++entries;
    } while (!values.empty());
    return entries;
}

// Splits at mostPairs assignments. As with encodeRun, an empty span still appends one entry, with
// count 0.
void encodePairs(std::string& out, std::string_view path,
                 std::span<const state_assignment> assignments) {
    do {
        const std::size_t count = std::min(assignments.size(), mostPairs);
        const std::size_t start = beginEntry(out, state_entry_kind::pairs, path);
        putU64(out, count);
        for (const state_assignment& assignment : assignments.first(count)) {
            putU64(out, assignment.position);
            putU64(out, static_cast<std::uint64_t>(assignment.value));
        }
        finishEntry(out, start);
        assignments = assignments.subspan(count);
    } while (!assignments.empty());
}

// The path has to stay empty: decodeEntry refuses an end entry that carries one.
void encodeEnd(std::string& out, std::uint64_t entryCount) {
    const std::size_t start = beginEntry(out, state_entry_kind::end, {});
    putU64(out, entryCount);
    finishEntry(out, start);
}

void encodeDrop(std::string& out, std::string_view path, std::uint64_t first) {
    const std::size_t start = beginEntry(out, state_entry_kind::drop, path);
    putU64(out, first);
    finishEntry(out, start);
}

// A time before 1970 is negative and survives as its two's complement bits; a reader casts `first`
// back to signed.
void encodeChangedAt(std::string& out, std::string_view path, std::int64_t seconds) {
    const std::size_t start = beginEntry(out, state_entry_kind::changedAt, path);
    putU64(out, static_cast<std::uint64_t>(seconds));
    finishEntry(out, start);
}

// A run costs 8 bytes a value and pairs cost 16, so a gapless list goes as a run from position 0.
// A list with gaps, or one longer than longestRun, goes as pairs: {5, none, 7} becomes (0, 5) and
// (2, 7). A list without any value appends nothing.
void encodeStored(std::string& out, std::string_view path,
                  std::span<const std::optional<std::int64_t>> elements) {
    const bool gapless = !elements.empty() && std::all_of(elements.begin(), elements.end(),
                                                          [](const std::optional<std::int64_t>& e) {
                                                              return e.has_value();
                                                          });
    if (gapless && elements.size() <= longestRun) {
        const std::size_t start = beginEntry(out, state_entry_kind::run, path);
        putU64(out, 0);
        putU64(out, elements.size());
        for (const auto& element : elements) putU64(out, static_cast<std::uint64_t>(*element));
        finishEntry(out, start);
        return;
    }
    std::size_t position = 0;
    while (position < elements.size()) {
        const std::size_t start = beginEntry(out, state_entry_kind::pairs, path);
        const std::size_t countAt = out.size();
        // Holds the place of the count, which is known only after the gaps have been skipped.
        putU64(out, 0);
        std::uint64_t count = 0;
        for (; position < elements.size() && count < mostPairs; ++position) {
            if (!elements[position]) continue;
            putU64(out, position);
            putU64(out, static_cast<std::uint64_t>(*elements[position]));
            ++count;
        }
        // Reached when only gaps were left, for example after an entry that filled up at the last
        // value. The entry just begun is cut off again, so no empty one is written.
        if (count == 0) {
            out.resize(start);
            break;
        }
        // Must come before finishEntry, whose payload checksum covers these bytes.
        for (int i = 0; i < 8; ++i) out[countAt + i] = static_cast<char>(count >> (8 * i));
        finishEntry(out, start);
    }
}

void encodeZeroed(std::string& out, std::string_view path,
                  std::span<const std::int64_t> positions) {
    do {
        const std::size_t count = std::min(positions.size(), mostPairs);
        const std::size_t start = beginEntry(out, state_entry_kind::pairs, path);
        putU64(out, count);
        for (const std::int64_t position : positions.first(count)) {
            putU64(out, static_cast<std::uint64_t>(position));
            putU64(out, 0);
        }
        finishEntry(out, start);
        positions = positions.subspan(count);
    } while (!positions.empty());
}

// `index` must be below the entry's count; decodeEntry has matched that count to the length of
// `items`, and nothing is checked here.
std::int64_t runValue(const state_entry& entry, std::uint64_t index) {
    return static_cast<std::int64_t>(getU64(entry.items, 8 * index));
}

// Each pair takes 16 bytes, position then value: index 2 reads at 32 and 40. `index` must be below
// the entry's count.
state_assignment pairAt(const state_entry& entry, std::uint64_t index) {
    return {getU64(entry.items, 16 * index),
            static_cast<std::int64_t>(getU64(entry.items, 16 * index + 8))};
}

namespace {

// Version 1's frame: a length past the end of the file reads as cut, wherever it lies.
decoded_entry oldFrame(std::string_view rest, std::string_view& payload) {
    // A default decoded_entry has the outcome cut, so each bare return here and in currentFrame
    // reports a cut tail.
    if (rest.size() < oldFrameSize) return {};
    const std::size_t length = getU32(rest, 0);
    if (length < smallestPayload || length > largestPayload) {
        // An unwritten tail of zeros reads as length 0, which is out of range but means a cut, not
        // damage.
        if (allZero(rest)) return {};
        return damaged("entry length " + std::to_string(length) + " out of range");
    }
    if (rest.size() - oldFrameSize < length) return {};
    payload = rest.substr(oldFrameSize, length);
    // The checksum runs on from the length bytes into the payload, so one word covers both.
    if (crc32c(payload, crc32c(rest.substr(0, 4))) != getU32(rest, 4)) {
        // A bad entry that ends exactly where the file does can be an unfinished last write; with
        // bytes after it, it is damage.
        if (rest.size() == oldFrameSize + length) return {};
        return damaged("checksum mismatch");
    }
    decoded_entry checked;
    checked.outcome = entry_outcome::whole;
    checked.size = oldFrameSize + length;
    return checked;
}

// A frame whose length fails its check is damage unless zeros follow from inside it: a length
// that checks is sound, and may run past the end only in a file's last entry.
decoded_entry currentFrame(std::string_view rest, std::string_view& payload) {
    if (rest.size() < frameSize) return {};
    const std::size_t length = getU32(rest, 0);
    if (crc32c(rest.substr(0, 4)) != getU32(rest, 4)) {
        const std::size_t lastByte = rest.find_last_not_of('\0');
        // Cut if the last nonzero byte lies within the 12 frame bytes: with only bytes 0 to 3
        // written and zeros after, the tail was never finished. A nonzero byte at 20 makes it
        // damage.
        if (lastByte == std::string_view::npos || lastByte < frameSize) return {};
        return damaged("entry length fails its check");
    }
    if (length < smallestPayload || length > largestPayload) {
        return damaged("entry length " + std::to_string(length) + " out of range");
    }
    // The length has passed its own check by now, so running past the end means that the file
    // stops short.
    if (rest.size() - frameSize < length) return {};
    payload = rest.substr(frameSize, length);
    if (crc32c(payload) != getU32(rest, 8)) {
        // Also holds when the entry ends exactly at the end of the file, where nothing follows.
        if (zerosAfter(rest, frameSize + length)) return {};
        return damaged("checksum mismatch");
    }
    decoded_entry checked;
    checked.outcome = entry_outcome::whole;
    checked.size = frameSize + length;
    return checked;
}

}  // namespace

decoded_entry decodeEntry(std::string_view rest, std::uint32_t version) {
    std::string_view payload;
    decoded_entry result = version == 1 ? oldFrame(rest, payload) : currentFrame(rest, payload);
    if (result.outcome != entry_outcome::whole) return result;
    const std::size_t length = payload.size();
    state_entry& entry = result.entry;
    const auto kind = static_cast<unsigned char>(payload[0]);
    const std::size_t pathLength = getU32(payload, 4);
    // The frame guarantees at least 16 bytes, so the subtraction cannot wrap. It also leaves 8
    // body bytes for the reads below: a payload of 24 allows a path of at most 8.
    if (pathLength > length - smallestPayload) return damaged("path longer than its entry");
    entry.path = payload.substr(payloadHead, pathLength);
    const std::size_t body = payloadHead + pathLength;
    const std::size_t bodyLength = length - body;
    if (kind == static_cast<unsigned char>(state_entry_kind::run)) {
        if (bodyLength < 16) return damaged("run entry cut short");
        entry.first = getU64(payload, body);
        entry.count = getU64(payload, body + 8);
        // Divides the length instead of multiplying the count, because a huge count from the file
        // could wrap round to a matching product. A body of 40 bytes must say 3 values; the
        // remainder test refuses 41.
        if (entry.count != (bodyLength - 16) / 8 || (bodyLength - 16) % 8 != 0) {
            return damaged("run entry of the wrong length");
        }
        entry.items = payload.substr(body + 16);
    } else if (kind == static_cast<unsigned char>(state_entry_kind::pairs)) {
        entry.count = getU64(payload, body);
        if (entry.count != (bodyLength - 8) / 16 || (bodyLength - 8) % 16 != 0) {
            return damaged("pairs entry of the wrong length");
        }
        entry.items = payload.substr(body + 8);
    } else if (kind == static_cast<unsigned char>(state_entry_kind::drop) && version > 1) {
        if (bodyLength != 8) return damaged("drop entry of the wrong length");
        entry.first = getU64(payload, body);
    } else if (kind == static_cast<unsigned char>(state_entry_kind::changedAt) && version > 2) {
        if (bodyLength != 8) return damaged("changedAt entry of the wrong length");
        entry.first = getU64(payload, body);
    } else if (kind == static_cast<unsigned char>(state_entry_kind::end)) {
        if (bodyLength != 8 || pathLength != 0) return damaged("end entry of the wrong length");
        entry.first = getU64(payload, body);
    } else {
        // Also where a drop entry in a version 1 file ends up, or a changedAt entry in one of
        // version 1 or 2, since those layouts do not have them.
        return damaged("unknown entry kind " + std::to_string(kind));
    }
    entry.kind = static_cast<state_entry_kind>(kind);
    result.outcome = entry_outcome::whole;
    return result;
}

}  // namespace corvane
