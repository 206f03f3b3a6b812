// The "wait" preference of a request's Prefer fields (RFC 7240).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// The seconds of the first "wait" preference in a Prefer field value (several fields joined
// with ","), its name compared case-insensitively; nothing when there is none or its value is
// not a whole number of seconds. Other preferences and any parameters are skipped.
std::optional<std::uint64_t> preferredWait(std::string_view fieldValue);

}  // namespace corvane
