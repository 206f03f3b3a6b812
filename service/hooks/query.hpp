// The URL query of a hook request, and the check of the key that it carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The first value of the parameter whose decoded name is exactly `name`, decoded; nothing when
// no such pair is left. Pairs are cut at "&" and ";", empty ones skipped, split at the first
// "="; "+" is a space and "%XX" a byte; a pair with a bad "%" escape counts for nothing.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

// The first value of that parameter as it stands in the query, still encoded, under the same
// rules as firstQueryValue (its decoding is that function's answer).
std::optional<std::string_view> firstRawQueryValue(std::string_view rawQuery,
                                                   std::string_view name);

// keyMatches for a key still encoded ("+" a space, "%XX" a byte), decoded as it is compared,
// so no copy is made. The time depends on the encoded key's length only.
bool encodedKeyMatches(std::string_view encoded, std::string_view secret);

// Whether the provided key equals the secret. Empty never matches. The time taken depends on
// the provided key's length only, never on how many of its bytes match.
bool keyMatches(std::string_view provided, std::string_view secret);

}  // namespace corvane
