// The bytes of a hook's value in etcd, and the changes made to it.
#include "service/states/etcd/etcd_hook_value.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace corvane {

namespace {

// Writes a hook's states and store marks as little-endian bytes, reads them back, and applies
// stores, takes and give-backs to the decoded value in memory. Encoder and decoder must keep the
// same order: the header, the states, then the marks, each list behind its u32 count. applyStore
// leaves a mark for the momentary entries it writes, and applyGiveBack compares those marks with
// the take's revision to decide which values may return.
constexpr std::size_t headerSize = 1 + 8 + 8;

template <typename T>
void append(std::string& out, T number) {
    char bytes[sizeof(T)];
    // Shifting the unsigned form gives the same bytes for negative numbers and on machines of
    // either byte order.
    auto raw = static_cast<std::make_unsigned_t<T>>(number);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<char>((raw >> (8 * i)) & 0xff);
    out.append(bytes, sizeof(T));
}

template <typename T>
bool take(std::string_view& in, T& number) {
    if (in.size() < sizeof(T)) return false;
    std::make_unsigned_t<T> raw = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Through unsigned char first: where char is signed, a byte of 0xff would otherwise widen
        // to all ones and overwrite the higher bytes.
        raw |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    number = static_cast<T>(raw);
    in.remove_prefix(sizeof(T));
    return true;
}

// A counted list of i64 read into `into`, keeping what fits; false when cut short.
bool takeList(std::string_view& in, std::vector<std::int64_t>& into) {
    std::uint32_t count = 0;
    // Dividing the bytes left cannot overflow, whatever count was read: with 20 bytes left, a
    // count of 3 fails as 20 / 8 is 2. Past this check the takes below cannot fail, so their
    // result is not tested.
    if (!take(in, count) || in.size() / 8 < count) return false;
    std::vector<std::int64_t> read(into.size(), 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int64_t number = 0;
        take(in, number);
        // Numbers that don't fit are still consumed, so that the next list starts at its own
        // count. Of 3 recorded numbers a size of 2 keeps the first two; a size of 4 leaves the
        // last at 0.
        if (i < read.size()) read[i] = number;
    }
    into = std::move(read);
    return true;
}

}  // namespace

hook_value zeroHookValue(std::size_t switches, std::size_t momentaryEntries) {
    return {std::vector<std::int64_t>(switches, 0), std::vector<std::int64_t>(momentaryEntries, 0)};
}

std::size_t encodedHookValueSize(std::size_t switches, std::size_t momentaryEntries) {
    return headerSize + 4 + 8 * switches + 4 + 8 * momentaryEntries;
}

std::string encodeHookValue(const hook_value& value, std::uint64_t writer, std::uint64_t written) {
    std::string out;
    out.reserve(encodedHookValueSize(value.values.size(), value.lastStore.size()));
    out.push_back(static_cast<char>(etcdValueFormat));
    append(out, writer);
    append(out, written);
    append(out, static_cast<std::uint32_t>(value.values.size()));
    for (const std::int64_t state : value.values) append(out, state);
    append(out, static_cast<std::uint32_t>(value.lastStore.size()));
    for (const std::int64_t mark : value.lastStore) append(out, mark);
    return out;
}

bool decodeHookValue(std::string_view bytes, hook_value& into) {
    if (bytes.size() < headerSize || static_cast<std::uint8_t>(bytes[0]) != etcdValueFormat) {
        return false;
    }
    bytes.remove_prefix(headerSize);
    // Sized like `into`, because takeList takes its limit from the vector it fills. `into` is
    // replaced only after both lists were read.
    hook_value read{std::vector<std::int64_t>(into.values.size(), 0),
                    std::vector<std::int64_t>(into.lastStore.size(), 0)};
    if (!takeList(bytes, read.values) || !takeList(bytes, read.lastStore)) return false;
    into = std::move(read);
    return true;
}

void applyStore(hook_value& value, std::span<const state_assignment> elements,
                std::span<const std::int64_t> momentary, std::int64_t mark) {
    for (const state_assignment& element : elements) {
        // A position beyond the hook's states is skipped. When a position comes twice, the later
        // element wins.
        if (element.position >= value.values.size()) continue;
        value.values[element.position] = element.value;
        // No stop at the first match: a switch listed in several momentary entries needs the mark
        // in each of them.
        for (std::size_t entry = 0; entry < momentary.size(); ++entry) {
            if (static_cast<std::uint64_t>(momentary[entry]) == element.position) {
                value.lastStore[entry] = mark;
            }
        }
    }
}

std::vector<std::int64_t> applyTake(hook_value& value, std::span<const std::int64_t> momentary) {
    std::vector<std::int64_t> taken;
    taken.reserve(momentary.size());
    for (const std::int64_t index : momentary) {
        // Each index must lie within the states, as it is not checked here. The reference lets the
        // value be copied out before the state itself is cleared.
        std::int64_t& state = value.values[static_cast<std::size_t>(index)];
        taken.push_back(state);
        state = 0;
    }
    return taken;
}

std::vector<state_assignment> applyGiveBack(hook_value& value,
                                            std::span<const state_assignment> taken,
                                            std::span<const std::int64_t> momentary,
                                            std::int64_t takenRevision) {
    std::vector<state_assignment> back;
    for (const state_assignment& each : taken) {
        if (each.position >= value.values.size()) continue;
        bool storedSince = false;
        for (std::size_t entry = 0; entry < momentary.size(); ++entry) {
            // For a take committed at revision 41, a store compared against 41 has mark 42 and
            // keeps its value; a store committed before the take has a mark of at most 40, so the
            // taken value returns.
            if (static_cast<std::uint64_t>(momentary[entry]) == each.position &&
                value.lastStore[entry] > takenRevision) {
                storedSince = true;
            }
        }
        if (storedSince) continue;
        value.values[each.position] = each.value;
        back.push_back(each);
    }
    return back;
}

}  // namespace corvane
