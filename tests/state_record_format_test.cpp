// The state record's byte layout: checksum, header, entries, and how cut or damaged bytes read.
#include "service/states/record/record_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using corvane::decodeEntry;
using corvane::entry_outcome;
using corvane::state_assignment;
using corvane::state_entry;
using corvane::state_entry_kind;

// Both ends of the 64-bit range go through the encoders beside small values, so a layout that
// narrowed a value or lost its sign would fail the round trips.
constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

// The damaged copies pin the order of the checks as well as their wording. A changed magic or
// version byte also breaks the header's checksum, yet the reason must name the magic or the
// version, so decodeHeader has to look at those first. Otherwise a file of another format version
// would be reported as mere damage.
TEST(StateHeader, RoundTripsAndRefusesWhatItCannotRead) {
    std::string bytes;
    corvane::encodeHeader(bytes, {corvane::state_file_kind::log, 77, 3, 5});
    ASSERT_EQ(bytes.size(), corvane::stateHeaderSize);
    corvane::state_file_header header;
    EXPECT_EQ(corvane::decodeHeader(bytes, header), "");
    EXPECT_EQ(header.kind, corvane::state_file_kind::log);
    EXPECT_EQ(header.generation, 77u);
    EXPECT_EQ(header.shard, 3u);
    EXPECT_EQ(header.shardCount, 5u);

    struct damage {
        std::size_t offset;
        char byte;
        std::string reason;
    };
    const std::vector<damage> cases = {
        {0, 'X', "not a state record (bad magic)"},
        {8, 4, "format version 4, this build reads versions 1 to 3"},
        {8, 0, "format version 0, this build reads versions 1 to 3"},
        {16, 78, "header checksum mismatch"},
        {28, 1, "header checksum mismatch"},
    };
    for (const damage& c : cases) {
        std::string damaged = bytes;
        // The byte is replaced, not flipped, so each case needs a value that differs from the one
        // encoded there: generation 77 was written, and the case at offset 16 puts 78.
        damaged[c.offset] = c.byte;
        EXPECT_EQ(corvane::decodeHeader(damaged, header), c.reason) << c.offset;
    }
    EXPECT_EQ(corvane::decodeHeader(bytes.substr(0, 31), header), "header cut short");
    // Shards count from 0, so with 5 of them the valid numbers are 0 to 4, and 5 is the first one
    // outside. encodeHeader writes such a header without complaint and with a matching checksum,
    // which leaves the refusal to decodeHeader.
    for (const std::uint16_t shard : {5, 6}) {
        std::string outside;
        corvane::encodeHeader(outside, {corvane::state_file_kind::log, 1, shard, 5});
        EXPECT_EQ(corvane::decodeHeader(outside, header), "bad shard numbers") << shard;
    }
}

// The assignments an entry makes, whatever its kind.
std::vector<state_assignment> assignmentsOf(const state_entry& entry) {
    std::vector<state_assignment> result;
    // A run holds one first position and consecutive values, so value i belongs to position first
    // + i: first 10 with five values covers 10 to 14. Pairs carry a position with each value.
    for (std::uint64_t i = 0; i < entry.count; ++i) {
        result.push_back(entry.kind == state_entry_kind::run
                             ? state_assignment{entry.first + i, corvane::runValue(entry, i)}
                             : corvane::pairAt(entry, i));
    }
    return result;
}

// Walks the bytes entry by entry, moving on by the size each decode reports. `path` ends up as the
// last entry's path and is left untouched when there are no bytes.
std::vector<state_assignment> decodeAll(const std::string& bytes, std::string& path) {
    std::vector<state_assignment> all;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const corvane::decoded_entry decoded = decodeEntry(rest);
        EXPECT_EQ(decoded.outcome, entry_outcome::whole) << decoded.reason;
        // Only a whole entry has a size to step over; going on after a cut or damaged one could
        // loop forever or read from the middle of an entry.
        if (decoded.outcome != entry_outcome::whole) break;
        path = decoded.entry.path;
        for (const state_assignment& a : assignmentsOf(decoded.entry)) all.push_back(a);
        rest.remove_prefix(decoded.size);
    }
    return all;
}

TEST(StateEntry, EveryEncodingRoundTrips) {
    using optional = std::optional<std::int64_t>;
    struct round_trip {
        const char* what;
        std::string bytes;
        std::vector<state_assignment> expected;
        state_entry_kind kind;
    };
    std::vector<round_trip> cases;
    auto add = [&](const char* what, std::vector<state_assignment> expected, state_entry_kind kind,
                   auto encode) {
        std::string bytes;
        encode(bytes);
        cases.push_back({what, bytes, std::move(expected), kind});
    };
    const std::vector<std::int64_t> run = {1, -2, lowest, highest, 0};
    add("run", {{10, 1}, {11, -2}, {12, lowest}, {13, highest}, {14, 0}}, state_entry_kind::run,
        [&](std::string& out) { corvane::encodeRun(out, "/p", 10, run); });
    // A run without values still writes an entry: the path check below passes only if decodeAll
    // found one to take "/p" from.
    add("empty run", {}, state_entry_kind::run,
        [&](std::string& out) { corvane::encodeRun(out, "/p", 0, {}); });
    // Position 7 appears twice, with 0 between. The expected list keeps both and their order,
    // because for a reader applying assignments in turn the later one must win.
    const std::vector<state_assignment> pairs = {{7, lowest}, {0, 3}, {7, highest}};
    add("pairs", pairs, state_entry_kind::pairs,
        [&](std::string& out) { corvane::encodePairs(out, "/p", pairs); });
    // encodeStored picks the kind by its input. With a value at each position from 0 on, a single
    // run is enough; a missing value forces pairs, which name just the positions that are set,
    // here 1 and 3.
    const std::vector<optional> whole = {4, 5, 6};
    add("stored without a gap", {{0, 4}, {1, 5}, {2, 6}}, state_entry_kind::run,
        [&](std::string& out) { corvane::encodeStored(out, "/p", whole); });
    const std::vector<optional> gaps = {std::nullopt, -5, std::nullopt, highest};
    add("stored with gaps", {{1, -5}, {3, highest}}, state_entry_kind::pairs,
        [&](std::string& out) { corvane::encodeStored(out, "/p", gaps); });
    // Each listed position becomes a pair with value 0, in the order given and with the repeated 2
    // kept.
    const std::vector<std::int64_t> momentary = {2, 0, 2};
    add("zeroed", {{2, 0}, {0, 0}, {2, 0}}, state_entry_kind::pairs,
        [&](std::string& out) { corvane::encodeZeroed(out, "/p", momentary); });

    for (const round_trip& c : cases) {
        std::string path;
        // decodeAll has to come before the path check, since it is what fills `path`.
        EXPECT_EQ(decodeAll(c.bytes, path), c.expected) << c.what;
        EXPECT_EQ(path, "/p") << c.what;
        EXPECT_EQ(decodeEntry(c.bytes).entry.kind, c.kind) << c.what;
    }
}

// Unlike an empty run, a store that sets no position appends no entry at all, whether its elements
// are all null or there are none.
TEST(StateEntry, NothingStoredEncodesToNothing) {
    std::string bytes;
    const std::vector<std::optional<std::int64_t>> nulls = {std::nullopt, std::nullopt};
    corvane::encodeStored(bytes, "/p", nulls);
    corvane::encodeStored(bytes, "/p", {});
    EXPECT_EQ(bytes, "");
}

// An end entry has no positions, so its count travels in `first`, the field that holds the first
// position in a run.
TEST(StateEntry, EndEntryCarriesItsCount) {
    std::string bytes;
    corvane::encodeEnd(bytes, 12345);
    const corvane::decoded_entry decoded = decodeEntry(bytes);
    ASSERT_EQ(decoded.outcome, entry_outcome::whole);
    EXPECT_EQ(decoded.entry.kind, state_entry_kind::end);
    EXPECT_EQ(decoded.entry.first, 12345u);
    EXPECT_EQ(decoded.size, bytes.size());
}

// Two entries, the first of which ends at `firstEnd`.
std::string twoEntries(std::size_t& firstEnd) {
    std::string bytes;
    const std::vector<std::int64_t> values = {1, 2, 3};
    corvane::encodeRun(bytes, "/first", 0, values);
    firstEnd = bytes.size();
    // The second entry is there to follow the first: whether bad bytes read as damage or as a cut
    // tail depends on what comes after them.
    corvane::encodeRun(bytes, "/second", 0, values);
    return bytes;
}

TEST(StateEntry, BytesEndingInsideAnEntryReadAsCut) {
    std::size_t firstEnd = 0;
    const std::string bytes = twoEntries(firstEnd);
    // Covers cuts inside the 12-byte frame as well as in the payload. At exactly `firstEnd` the
    // entry is whole, though nothing follows it.
    for (std::size_t cut = 1; cut < firstEnd; ++cut) {
        EXPECT_EQ(decodeEntry(std::string_view(bytes).substr(0, cut)).outcome, entry_outcome::cut)
            << cut;
    }
    EXPECT_EQ(decodeEntry(std::string_view(bytes).substr(0, firstEnd)).outcome,
              entry_outcome::whole);
}

// Version 2 frames an entry with its length, the length's check and the payload's checksum.
constexpr std::size_t frame = 12;

TEST(StateEntry, ChangedBytesAreDamageUnlessTheyLieInTheLastEntrysPayload) {
    std::size_t firstEnd = 0;
    const std::string bytes = twoEntries(firstEnd);
    for (std::size_t at = 0; at < firstEnd; ++at) {
        // None of the masks is zero, so each XOR really changes the byte.
        for (const char flip : {'\x01', '\x40', '\xff'}) {
            std::string changed = bytes;
            changed[at] ^= flip;
            // Bytes 0 to 3 are the length and 4 to 7 its check. Bytes 8 to 11 hold the payload's
            // checksum, so a change there behaves like one in the payload itself.
            const bool inFrame = at < 8;
            const corvane::decoded_entry middle = decodeEntry(changed);
            EXPECT_EQ(middle.outcome, entry_outcome::damaged) << at;
            EXPECT_EQ(middle.reason, inFrame ? "entry length fails its check" : "checksum mismatch")
                << at;
            // The same change in a file's last entry's payload is what a torn last write
            // leaves; a length that fails its check cannot be told from damage.
            EXPECT_EQ(decodeEntry(std::string_view(changed).substr(0, firstEnd)).outcome,
                      inFrame ? entry_outcome::damaged : entry_outcome::cut)
                << at;
        }
    }
}

// A flipped high bit makes the length claim far more bytes than exist, which would look like an
// entry cut short. The length's own check is what tells the two apart. Bit 13, for example, is
// mask 32 in byte 1.
TEST(StateEntry, EveryFlippedBitOfALengthIsDamageNotACutTail) {
    std::size_t firstEnd = 0;
    const std::string bytes = twoEntries(firstEnd);
    for (std::size_t bit = 0; bit < 32; ++bit) {
        std::string changed = bytes;
        changed[bit / 8] ^= static_cast<char>(1 << (bit % 8));
        const corvane::decoded_entry decoded = decodeEntry(changed);
        EXPECT_EQ(decoded.outcome, entry_outcome::damaged) << bit;
        EXPECT_EQ(decoded.reason, "entry length fails its check") << bit;
    }
}

TEST(StateEntry, ZerosFromInsideAnEntryToTheEndReadAsCutAndOtherwiseAsDamage) {
    std::size_t firstEnd = 0;
    const std::string bytes = twoEntries(firstEnd);
    for (std::size_t from = 0; from < firstEnd; ++from) {
        std::string zeroed = bytes;
        std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(from), zeroed.end(), '\0');
        // Zeroing bytes that are zero already leaves the entry whole.
        const bool unchanged = zeroed.substr(0, firstEnd) == bytes.substr(0, firstEnd);
        EXPECT_EQ(decodeEntry(zeroed).outcome,
                  unchanged ? entry_outcome::whole : entry_outcome::cut)
            << from;
        // An entry that is still whole has no hole in it, so the damage check below would not
        // hold.
        if (unchanged) continue;
        // Zeros with an entry after them are damage.
        const std::string hole = zeroed.substr(0, firstEnd) + bytes.substr(firstEnd);
        EXPECT_EQ(decodeEntry(hole).outcome, entry_outcome::damaged) << from;
    }
    // All zeros is a cut tail, but a single nonzero byte further on turns the same start into
    // damage, so the decoder must look past the failing length before it decides.
    EXPECT_EQ(decodeEntry(std::string(100, '\0')).outcome, entry_outcome::cut);
    std::string garbage(100, '\0');
    garbage[50] = 1;
    const corvane::decoded_entry decoded = decodeEntry(garbage);
    EXPECT_EQ(decoded.outcome, entry_outcome::damaged);
    EXPECT_EQ(decoded.reason, "entry length fails its check");
}

TEST(StateEntry, DropEntryCarriesItsFirstPosition) {
    std::string bytes;
    corvane::encodeDrop(bytes, "/p", 7);
    const corvane::decoded_entry decoded = decodeEntry(bytes);
    ASSERT_EQ(decoded.outcome, entry_outcome::whole);
    EXPECT_EQ(decoded.entry.kind, state_entry_kind::drop);
    EXPECT_EQ(decoded.entry.path, "/p");
    EXPECT_EQ(decoded.entry.first, 7u);
    EXPECT_EQ(decoded.size, bytes.size());
}

// The time of a hook's last change, negative ones too; the files of versions before 3 hold none,
// so there it is an unknown kind.
TEST(StateEntry, ChangedAtEntryCarriesItsTimeFromVersion3On) {
    for (const std::int64_t seconds :
         {std::int64_t{1799020800}, std::int64_t{0}, std::int64_t{-1}}) {
        std::string bytes;
        corvane::encodeChangedAt(bytes, "/garage", seconds);
        const corvane::decoded_entry decoded = decodeEntry(bytes);
        ASSERT_EQ(decoded.outcome, entry_outcome::whole) << seconds;
        EXPECT_EQ(decoded.entry.kind, state_entry_kind::changedAt);
        EXPECT_EQ(decoded.entry.path, "/garage");
        // `first` is unsigned: -1 is carried as the largest 64-bit value and becomes -1 again
        // through the cast.
        EXPECT_EQ(static_cast<std::int64_t>(decoded.entry.first), seconds);
        EXPECT_EQ(decoded.size, bytes.size());
        // Versions 2 and 3 share the frame, so the same bytes pass the length and checksum checks,
        // and it is the kind that gets refused.
        const corvane::decoded_entry older = decodeEntry(bytes, 2);
        EXPECT_EQ(older.outcome, entry_outcome::damaged);
        EXPECT_EQ(older.reason, "unknown entry kind 5");
    }
}

// An entry of version 2 in version 1's frame: its length, then one checksum over the length
// and the payload.
std::string asVersion1(std::string_view entry) {
    const std::string_view payload = entry.substr(frame);
    std::string old(entry.substr(0, 4));
    // At this point `old` holds just the four length bytes. Their checksum is the starting value
    // for the payload's, which gives one checksum over both; it must be computed before its own
    // bytes are appended.
    const std::uint32_t crc = corvane::crc32c(payload, corvane::crc32c(old));
    for (int i = 0; i < 4; ++i) old.push_back(static_cast<char>(crc >> (8 * i)));
    old.append(payload);
    return old;
}

TEST(StateEntry, Version1EntriesStillRead) {
    std::string current;
    const std::vector<std::int64_t> values = {4, lowest, highest};
    corvane::encodeRun(current, "/old", 3, values);
    // Two copies, so that the changed byte in the first one has an entry after it and is not taken
    // for a torn last write.
    const std::string old = asVersion1(current) + asVersion1(current);
    const corvane::decoded_entry decoded = decodeEntry(old, 1);
    ASSERT_EQ(decoded.outcome, entry_outcome::whole) << decoded.reason;
    EXPECT_EQ(decoded.size, old.size() / 2);
    EXPECT_EQ(decoded.entry.path, "/old");
    EXPECT_EQ(assignmentsOf(decoded.entry),
              (std::vector<state_assignment>{{3, 4}, {4, lowest}, {5, highest}}));
    std::string changed = old;
    // Version 1's frame is 8 bytes, so byte 20 lies in the first entry's payload.
    changed[20] ^= 1;
    EXPECT_EQ(decodeEntry(changed, 1).reason, "checksum mismatch");
    // Losing the last byte harms the second entry alone; the first still decodes. Thirty bytes,
    // below, end inside the first.
    EXPECT_EQ(decodeEntry(std::string_view(old).substr(0, old.size() - 1), 1).outcome,
              entry_outcome::whole);
    EXPECT_EQ(decodeEntry(std::string_view(old).substr(0, 30), 1).outcome, entry_outcome::cut);
    // The current layout is not taken for version 1's.
    EXPECT_EQ(decodeEntry(old).outcome, entry_outcome::damaged);
}

}  // namespace
