// The record's files: their names, the directory's listing and lock, and failure lines naming them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/states/record/record_internals.hpp"

namespace corvane {

inline constexpr const char* snapshotName = "states.snapshot";
inline constexpr const char* snapshotTemporary = "states.snapshot.tmp";

// The name of a generation's log of one shard: states.<generation>.<shard>.log.
std::string logName(std::uint64_t generation, std::size_t shard);

struct log_name {
    std::uint64_t generation = 0;
    std::uint64_t shard = 0;
};

// The generation and shard of a log file's name, or nothing for any other name.
std::optional<log_name> parseLogName(std::string_view name);

// The text of an errno value.
std::string systemReason(int error);

// "state record <directory>/<name>: <what>".
std::string fileFailure(const state_record& record, std::string_view name, std::string_view what);

// fsync of the directory, so that the names made and dropped in it last; empty, or the failure.
std::string syncFolder(state_record& record);

struct folder_listing {
    std::map<std::uint64_t, std::vector<std::uint64_t>> logs;  // generation: its shards, sorted
    bool hasSnapshot = false;
    std::vector<std::string> temporaries;  // what a crash left of files being made
};

// What the directory holds; empty, or the failure.
std::string listFolder(const state_record& record, folder_listing& listing);

// Opens the directory (made if missing) and takes its lock; empty, or the failure.
std::string openFolder(state_record& record);

}  // namespace corvane
