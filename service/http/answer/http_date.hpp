// HTTP dates: the Date and Last-Modified values, and the dates of conditional requests.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace corvane {

// Length of an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t httpDateLength = 29;

// Writes the IMF-fixdate of the moment into out (httpDateLength bytes, no terminator).
void formatHttpDate(std::time_t moment, char* out);

// The current date as an IMF-fixdate; valid until this thread's next call.
std::string_view currentHttpDate();

// Writes the moment's IMF-fixdate into out as formatHttpDate does, formatting it only when this
// thread last wrote another moment: a hook's answers carry the same time until it changes.
void copyHttpDate(std::time_t moment, char* out);

// The moment an HTTP date names, in any of the three forms a recipient must accept (RFC 9110
// 5.6.7): IMF-fixdate, the obsolete RFC 850 form (a two-digit year more than 50 years after
// `now` is taken from the century before) and asctime's. Nothing for any other text.
std::optional<std::time_t> parseHttpDate(std::string_view text,
                                         std::time_t now = std::time(nullptr));

}  // namespace corvane
