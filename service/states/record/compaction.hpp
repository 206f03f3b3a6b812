// Compaction: new generations of logs, the snapshot, and the thread that compacts when due.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/states/record/record_internals.hpp"

namespace corvane {

// Wakes the compaction thread to see whether a compaction is due.
void requestCompaction(state_record& record);

// Stops appends until a compaction has moved the record to fresh files, and asks for one.
void breakRecord(state_record& record, int error);

// A new generation of synced logs with their headers, each made under a temporary name so that
// none exists torn; a crash between the renames leaves a generation without entries. Empty, or
// the failure (and `error` its errno).
std::string createGeneration(state_record& record, std::uint64_t generation,
                             std::vector<unique_fd>& out, int& error);

// Makes `generation` the one that writes go to; returns the logs it replaces. Between two
// batches of each shard: a batch written to a retired log has been applied to its banks.
std::vector<unique_fd> publish(state_record& record, std::uint64_t generation,
                               std::vector<unique_fd> logs);

// Removes the logs of every generation before `first`; a failure leaves them to the next time.
void dropGenerationsBefore(state_record& record, std::uint64_t first);

// Sleeps until asked to look: at the first interval after start (for the generations of earlier
// runs), when a log passed the threshold, when the record broke, and while compactions fail, at
// each retry time.
void runCompactor(state_record& record);

}  // namespace corvane
