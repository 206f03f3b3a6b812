// Syncing the record's logs: a thread per shard, and the syncs at a close or on request.
#pragma once

#include <cstddef>
#include <system_error>

#include "service/states/record/record_internals.hpp"

namespace corvane {

// fdatasync(2) of a log, or the options' stand-in for it.
int syncLog(const state_record& record, int fd);

// Syncs every shard's logs that were appended to; the last error, if any.
std::error_code syncShards(state_record& record);

// Each shard's logs are synced by a thread of their own, so that a slow disk delays no other
// shard. A sync starts at most once an interval, counted from the start of the one before: a
// change waits for the interval, or for the sync under way if that takes longer, then for its
// own sync.
void runSyncer(state_record& record, std::size_t index);

}  // namespace corvane
