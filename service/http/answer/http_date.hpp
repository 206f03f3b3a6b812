// The value of the Date header, formatted at most once per second on each thread.
#pragma once

#include <ctime>
#include <string_view>

namespace corvane {

// Length of an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t httpDateLength = 29;

// Writes the IMF-fixdate of the moment into out (httpDateLength bytes, no terminator).
void formatHttpDate(std::time_t moment, char* out);

// The current date as an IMF-fixdate; valid until this thread's next call.
std::string_view currentHttpDate();

}  // namespace corvane
