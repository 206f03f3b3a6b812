// The store marks of a hook's momentary switches and the record of a GET's take.
#include "service/states/momentary_take.hpp"

namespace corvane {

// The marks are parallel to MomentarySwitches, and noteStore indexes them unchecked, so pass it
// the same hook.
momentary_stores makeMomentaryStores(const webhook& hook) {
    momentary_stores stores;
    stores.lastStore.assign(hook.MomentarySwitches.size(), 0);
    return stores;
}

void noteStore(const webhook& hook, momentary_stores& stores,
               std::span<const std::optional<std::int64_t>> stored) {
    // Counted before marking, so the first store is 1 and a mark of 0 means never stored.
    ++stores.storeCount;
    for (std::size_t entry = 0; entry < hook.MomentarySwitches.size(); ++entry) {
        const std::int64_t index = hook.MomentarySwitches[entry];
        // With MomentarySwitches {4, 1} and a value only at position 1 of three, just lastStore[1]
        // advances.
        if (index >= 0 && static_cast<std::uint64_t>(index) < stored.size() &&
            stored[static_cast<std::size_t>(index)])
            stores.lastStore[entry] = stores.storeCount;
    }
}

void clearTake(momentary_take& take) {
    take.hook = nullptr;
    // Only the pointer is dropped; the hook's shared marks stay as they are.
    take.stores = nullptr;
    take.takenAt = 0;
    take.values.clear();
}

}  // namespace corvane
