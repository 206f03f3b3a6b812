// The Date header's value: an IMF-fixdate cached per thread for the second it was made for.
#include "service/http/answer/http_date.hpp"

#include <array>

namespace corvane {
namespace {

constexpr std::array<std::string_view, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char* putTwoDigits(char* out, int value) {
    *out++ = static_cast<char>('0' + value / 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

char* putText(char* out, std::string_view text) {
    for (char c : text) *out++ = c;
    return out;
}

struct cached_date {
    std::time_t second = -1;
    std::array<char, httpDateLength> text{};
};

}  // namespace

void formatHttpDate(std::time_t moment, char* out) {
    std::tm utc{};
    gmtime_r(&moment, &utc);
    // Fixed English names: the header must not follow the process locale.
    out = putText(out, dayNames[static_cast<std::size_t>(utc.tm_wday)]);
    out = putText(out, ", ");
    out = putTwoDigits(out, utc.tm_mday);
    *out++ = ' ';
    out = putText(out, monthNames[static_cast<std::size_t>(utc.tm_mon)]);
    *out++ = ' ';
    const int year = utc.tm_year + 1900;
    out = putTwoDigits(out, year / 100);
    out = putTwoDigits(out, year % 100);
    *out++ = ' ';
    out = putTwoDigits(out, utc.tm_hour);
    *out++ = ':';
    out = putTwoDigits(out, utc.tm_min);
    *out++ = ':';
    out = putTwoDigits(out, utc.tm_sec);
    putText(out, " GMT");
}

std::string_view currentHttpDate() {
    thread_local cached_date cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        formatHttpDate(now, cache.text.data());
        cache.second = now;
    }
    return {cache.text.data(), cache.text.size()};
}

}  // namespace corvane
