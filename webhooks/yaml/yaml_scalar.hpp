// The YAML 1.1 forms of scalar text: null, booleans, numbers, timestamps and Base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// "", "~", "null", "Null", "NULL".
bool isNullForm(std::string_view text);

// y, yes, n, no, true, false, on, off in lower, capitalised and upper case.
bool isBoolForm(std::string_view text);

// .inf, .Inf, .INF with an optional sign; .nan, .NaN, .NAN.
bool isInfinityOrNanForm(std::string_view text);

// A date, or a date and time, as YAML 1.1 writes it; the date must exist in the calendar.
bool isTimestampForm(std::string_view text);

struct number_reading {
    enum form_kind { none, integer, floating } form = none;
    bool inRange = false;    // the value, truncated toward zero, fits a signed 64-bit integer
    std::int64_t value = 0;  // when inRange
};

// Reads an integer (decimal; 0x, 0o or leading-zero octal, 0b; with a sign) or a decimal
// floating-point value, truncated toward zero exactly. Underscores are dropped first when the
// text begins with a digit or a sign.
number_reading readNumber(std::string_view text);

// Standard Base64 with padding; blanks and line breaks are skipped. Nothing when invalid.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace corvane
