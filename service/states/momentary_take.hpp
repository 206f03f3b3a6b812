// Momentary values a GET took out of its hook, held until its answer's send has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webhooks/webhook.hpp"

namespace corvane {

// When POSTs last stored into each of a hook's momentary switches, so that a value taken by a
// GET whose send failed goes back only where nothing newer was stored. Guarded by the hook's
// state lock; shared by every request of the hook.
struct momentary_stores {
    std::uint64_t storeCount = 0;  // stores into the hook's states so far
    std::vector<std::uint64_t>
        lastStore;  // per MomentarySwitches entry: storeCount at its last store
};

// Stores for a hook: none yet.
momentary_stores makeMomentaryStores(const webhook& hook);

// Records, under the hook's lock, a store that wrote the positions holding a value in `stored`.
void noteStore(const webhook& hook, momentary_stores& stores,
               std::span<const std::optional<std::int64_t>> stored);

// A GET's take: its hook (null when no read answer awaits its send) and the values it took.
struct momentary_take {
    const webhook* hook = nullptr;
    momentary_stores* stores = nullptr;
    std::uint64_t takenAt = 0;         // storeCount when the values were taken
    std::vector<std::int64_t> values;  // per MomentarySwitches entry; storage reused
};

// Forgets the take, keeping the storage of its values.
void clearTake(momentary_take& take);

}  // namespace corvane
