// Group commit: the banks' changes queued per shard, written in one write(2) per batch and then
// applied to the banks in queue order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "service/states/record/record_internals.hpp"

namespace corvane {

// Writes a batch of whole entries to the shard's log in one write(2); called under the shard's
// write lock (or before serving). A short write is cut back off, so that no entry of a refused
// batch is read back after a restart; appends then stop until compaction starts a new log.
std::error_code writeEntries(state_record& record, std::size_t index, std::string_view bytes);

// A store's entry and what it assigns, made before the bank's lock is taken: they depend on the
// path and the elements only.
void prepareStore(std::string_view path, std::span<const std::optional<std::int64_t>> elements,
                  prepared_store& out);

// A change's time, seconds since the epoch, and whether its hook's record has it already.
struct change_time {
    std::int64_t at = 0;
    bool kept = false;
};

// Queue one change of `bank` (one the record was opened with) for the next write of its shard:
// a store's prepared entry, the momentary switches a take sets to 0 (applied as `kind`: a take,
// or a decidedTake deciding into `decided`), values given back. Called by the bank under its
// lock, so that each hook's changes are queued, written and applied in the order it made them.
// Each carries the change's time, `at`: an entry of it follows the change's, in the same write,
// unless `atKept` says the hook's last change made had that time already. Nothing to record
// queues nothing (a null ticket). An error means the record refuses changes
// for now (after a failed write or sync, until the background compaction has moved to fresh
// files): nothing was queued.
std::error_code queueEncodedStore(state_record& record, switch_bank& bank, prepared_store& store,
                                  const change_time& at, record_ticket& ticket);
std::error_code queueZeroing(state_record& record, switch_bank& bank,
                             std::span<const std::int64_t> positions, change_kind kind,
                             const change_time& at, record_ticket& ticket, deferred_take* decided);
std::error_code queueAssigned(state_record& record, switch_bank& bank,
                              std::span<const state_assignment> assignments, const change_time& at,
                              record_ticket& ticket);

// Waits on this thread until the ticket's change is written (flushing its shard here); how the
// write ended.
std::error_code recordNow(state_record& record, record_ticket ticket);

}  // namespace corvane
