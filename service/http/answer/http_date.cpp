// HTTP dates: the Date header's IMF-fixdate, cached per thread for the second it was made for,
// and the reading of the three date forms of conditional requests.
#include "service/http/answer/http_date.hpp"

#include <array>
#include <cstring>

namespace corvane {
namespace {

// The order matters: formatHttpDate indexes this table by tm_wday, which counts from Sunday as 0.
constexpr std::array<std::string_view, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> longDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& names, std::string_view text) {
    for (const std::string_view name : names)
        if (name == text) return true;
    return false;
}

// The month's index (0 to 11), or -1.
int monthIndex(std::string_view text) {
    for (std::size_t i = 0; i < monthNames.size(); ++i)
        if (monthNames[i] == text) return static_cast<int>(i);
    return -1;
}

// Exactly `text.size()` decimal digits.
bool readDigits(std::string_view text, int& value) {
    // Empty text fails here, since the loop would otherwise accept it as 0. Callers pass at most
    // four digits, so the sum cannot overflow an int.
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// The month is kept as an index from 0, as monthIndex gives it, while the day counts from 1.
// Readers fill the parts unchecked; momentOf checks the ranges.
struct date_parts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "HH:MM:SS"
bool readClock(std::string_view text, date_parts& parts) {
    // The length test comes first so that the fixed positions after it are in range.
    return text.size() == 8 && text[2] == ':' && text[5] == ':' &&
           readDigits(text.substr(0, 2), parts.hour) &&
           readDigits(text.substr(3, 2), parts.minute) &&
           readDigits(text.substr(6, 2), parts.second);
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), month 1 to 12.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first: year -1 gives -400 /
    // 400, era -1.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const int shiftedMonth = month > 2 ? month - 3 : month + 9;
    // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
    // for May.
    const std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 moves the origin to 1970. For 1970-01-01 the
    // year is 1969, era 4, day of era 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

int daysInMonth(int year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 1 && leap ? 29 : days[static_cast<std::size_t>(month)];
}

std::optional<std::time_t> momentOf(const date_parts& parts) {
    // The month is tested first because daysInMonth uses it as an index; the -1 of an unknown
    // month name stops here. The clock needs no lower bounds, as readDigits accepts no sign.
    if (parts.month < 0 || parts.day < 1 || parts.day > daysInMonth(parts.year, parts.month) ||
        parts.hour > 23 || parts.minute > 59 || parts.second > 60)
        return std::nullopt;
    // A leap second counts as the second before it.
    const int second = parts.second == 60 ? 59 : parts.second;
    const std::int64_t days = daysFromCivil(parts.year, parts.month + 1, parts.day);
    // For 06 Nov 1994 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
    return static_cast<std::time_t>(days * 86400 + parts.hour * 3600 + parts.minute * 60 + second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> readFixdate(std::string_view text) {
    date_parts parts;
    // The length test guards every fixed offset after it. The weekday must be a known name but
    // plays no part in the moment.
    if (text.size() != httpDateLength || !isOneOf(dayNames, text.substr(0, 3)) ||
        text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text.substr(25) != " GMT" || !readDigits(text.substr(5, 2), parts.day) ||
        !readDigits(text.substr(12, 4), parts.year) || !readClock(text.substr(17, 8), parts))
        return std::nullopt;
    parts.month = monthIndex(text.substr(8, 3));
    return momentOf(parts);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::time_t> readRfc850(std::string_view text, std::time_t now) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos || !isOneOf(longDayNames, text.substr(0, comma)))
        return std::nullopt;
    // Starting at the comma makes the offsets the same for every weekday length.
    const std::string_view rest = text.substr(comma);
    date_parts parts;
    int shortYear = 0;
    if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' ||
        rest[11] != ' ' || rest.substr(20) != " GMT" || !readDigits(rest.substr(2, 2), parts.day) ||
        !readDigits(rest.substr(9, 2), shortYear) || !readClock(rest.substr(12, 8), parts))
        return std::nullopt;
    parts.month = monthIndex(rest.substr(5, 3));
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int thisYear = utc.tm_year + 1900;
    // With a current year of 2025, "94" first becomes 2094, which is past 2075 and so turns into
    // 1994; "30" stays 2030.
    parts.year = thisYear / 100 * 100 + shortYear;
    if (parts.year > thisYear + 50) parts.year -= 100;
    return momentOf(parts);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::time_t> readAsctime(std::string_view text) {
    date_parts parts;
    // A one-digit day is padded with a space, which is skipped before its digit is read.
    if (text.size() != 24 || !isOneOf(dayNames, text.substr(0, 3)) || text[3] != ' ' ||
        text[7] != ' ' || text[10] != ' ' || text[19] != ' ' ||
        !readDigits(text.substr(8, 2).substr(text[8] == ' ' ? 1 : 0), parts.day) ||
        !readClock(text.substr(11, 8), parts) || !readDigits(text.substr(20, 4), parts.year))
        return std::nullopt;
    parts.month = monthIndex(text.substr(4, 3));
    return momentOf(parts);
}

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
    // The year goes out as two pairs, 1994 as 19 and 94, which fits years 0 to 9999.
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
    // Being per thread, the cache needs no lock; the returned view points into it and changes when
    // a later call formats a new second.
    thread_local cached_date cache;
    const std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        formatHttpDate(now, cache.text.data());
        cache.second = now;
    }
    return {cache.text.data(), cache.text.size()};
}

void copyHttpDate(std::time_t moment, char* out) {
    // This cache is separate from currentHttpDate's, so the current second and a hook's time do
    // not evict each other.
    thread_local cached_date cache;
    if (moment != cache.second) {
        formatHttpDate(moment, cache.text.data());
        cache.second = moment;
    }
    std::memcpy(out, cache.text.data(), cache.text.size());
}

std::optional<std::time_t> parseHttpDate(std::string_view text, std::time_t now) {
    // Length alone picks the form: an RFC 850 date has 30 to 33 characters, from Monday to
    // Wednesday, so it never collides with 29 or 24.
    if (text.size() == httpDateLength) return readFixdate(text);
    if (text.size() == 24) return readAsctime(text);
    return readRfc850(text, now);
}

}  // namespace corvane
