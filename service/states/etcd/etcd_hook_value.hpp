// How one hook's states are kept in etcd: the bytes of its key's value, and the changes the
// store makes to them (the same rules as the bank's, on the states etcd holds).
//
// Format 1, little-endian throughout:
//   byte 0        format version, 1
//   bytes 1-16    the writer (its instance mark) and that writer's count of values written:
//                 no two writes give the same bytes, so a writer knows its own write when it
//                 sees it again
//   u32 N, N x i64       the states, switch 0 first
//   u32 M, M x i64       per momentary entry (in the definitions' order, repeats kept): the
//                        mark of the last store into its switch, for give-backs
// A reader of a later format refuses it; a value with another count of switches or entries
// (the definitions changed) keeps what fits and zeros the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/states/state_assignment.hpp"

namespace corvane {

inline constexpr std::uint8_t etcdValueFormat = 1;

struct hook_value {
    std::vector<std::int64_t> values;
    std::vector<std::int64_t> lastStore;  // per momentary entry
};

// The states a hook starts with: zeros, and no store yet.
hook_value zeroHookValue(std::size_t switches, std::size_t momentaryEntries);

std::size_t encodedHookValueSize(std::size_t switches, std::size_t momentaryEntries);

std::string encodeHookValue(const hook_value& value, std::uint64_t writer, std::uint64_t written);

// Reads `bytes` into `into`, which already has its hook's sizes; false (and `into` left alone)
// when the bytes are not a value of a known format.
bool decodeHookValue(std::string_view bytes, hook_value& into);

// A store of a POST's elements at `mark`, a number above the revision of every change before it
// and at most that of the store's own commit (the revision it compared against, plus one).
void applyStore(hook_value& value, std::span<const state_assignment> elements,
                std::span<const std::int64_t> momentary, std::int64_t mark);

// Takes every momentary value (an index listed twice takes 0 the second time); the values
// taken, per entry. Whether any was not 0 is the caller's to see.
std::vector<std::int64_t> applyTake(hook_value& value, std::span<const std::int64_t> momentary);

// Gives taken values back, each unless a store into its switch was committed after the take
// (whose commit revision is `takenRevision`); what it did put back.
std::vector<state_assignment> applyGiveBack(hook_value& value,
                                            std::span<const state_assignment> taken,
                                            std::span<const std::int64_t> momentary,
                                            std::int64_t takenRevision);

}  // namespace corvane
