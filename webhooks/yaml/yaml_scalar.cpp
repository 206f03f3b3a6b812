// Recognises the YAML 1.1 scalar forms and reads numbers exactly, without floating point.
#include "webhooks/yaml/yaml_scalar.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace corvane {
namespace {

// Tells which YAML 1.1 form a scalar's text has and turns numbers and Base64 into values. The
// null, boolean, infinity and NaN forms are exact matches against word lists, while timestamps are
// walked from left to right with one index that must end at the end of the text. readNumber strips
// underscores, sign and base prefix, then passes the digits to an integer or a decimal reader;
// both finish in inRangeOrNot, which fits sign and magnitude into 64 bits. The functions keep no
// state between calls, and text of the wrong form is reported through the return value.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

template <std::size_t N>
bool isOneOf(std::string_view text, const std::array<std::string_view, N>& forms) {
    return std::find(forms.begin(), forms.end(), text) != forms.end();
}

// Digit value in bases up to 16, or 16 when c is no digit at all.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
}

// Keeps the form even when the value does not fit, so a caller can tell a number that is too large
// (inRange false) from text that is no number (form none).
number_reading inRangeOrNot(number_reading::form_kind form, bool negative, std::uint64_t magnitude,
                            bool overflow) {
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    number_reading reading;
    reading.form = form;
    // The negative side reaches one further: -9223372036854775808 fits, +9223372036854775808 does
    // not.
    if (overflow || magnitude > largest + (negative ? 1 : 0)) return reading;
    reading.inRange = true;
    if (!negative) {
        reading.value = static_cast<std::int64_t>(magnitude);
    } else if (magnitude == largest + 1) {
        // This magnitude has no positive int64 counterpart, so it cannot go through the cast and
        // negation below.
        reading.value = std::numeric_limits<std::int64_t>::min();
    } else {
        reading.value = -static_cast<std::int64_t>(magnitude);
    }
    return reading;
}

number_reading readInteger(std::string_view digits, unsigned base, bool negative) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : digits) {
        auto d = static_cast<unsigned>(digitValue(c));
        // digitValue gives 16 for a character that is no digit, which is refused in every base
        // used here, as is an 8 in octal. An empty digits would pass as 0, so callers hand over at
        // least one character.
        if (d >= base) return {};
        // The loop goes on after an overflow because a later bad character must still make the
        // whole text no number.
        if (overflow) continue;
        // Tests before multiplying, since unsigned arithmetic would wrap silently: magnitude *
        // base + d fits exactly when magnitude is at most (max - d) / base.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            overflow = true;
        } else {
            magnitude = magnitude * base + d;
        }
    }
    return inRangeOrNot(number_reading::integer, negative, magnitude, overflow);
}

// body: digits with a fractional part and/or an exponent, or a point then digits.
number_reading readDecimalFloat(std::string_view body, bool negative) {
    std::size_t i = 0;
    auto digitsFrom = [&](std::size_t from) {
        std::size_t end = from;
        while (end < body.size() && isDigit(body[end])) ++end;
        return end;
    };
    std::size_t intEnd = digitsFrom(0);
    std::string_view whole = body.substr(0, intEnd);
    std::string_view fraction;
    i = intEnd;
    if (i < body.size() && body[i] == '.') {
        std::size_t fracEnd = digitsFrom(i + 1);
        fraction = body.substr(i + 1, fracEnd - i - 1);
        i = fracEnd;
        // A digit is needed on at least one side of the point: "1." and ".5" are numbers, "." is
        // not.
        if (whole.empty() && fraction.empty()) return {};
    } else if (whole.empty()) {
        return {};
    }
    // Large enough to decide any text that a file can hold; small enough never to overflow.
    constexpr std::int64_t exponentCap = 1'000'000'000'000;
    std::int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            negativeExponent = body[i++] == '-';
        std::size_t expEnd = digitsFrom(i);
        if (expEnd == i) return {};
        // Capping at each step keeps the product small however many exponent digits follow, while
        // the loop still consumes them all.
        for (; i < expEnd; ++i) exponent = std::min(exponentCap, exponent * 10 + (body[i] - '0'));
        if (negativeExponent) exponent = -exponent;
    }
    // Anything left over, as in "1.2.3" or "1e5x", makes the text no number.
    if (i != body.size()) return {};

    // The digits of whole and fraction in a row, the point after `point` of them.
    const std::size_t count = whole.size() + fraction.size();
    // Places past the written digits read as 0, which supplies the zeros that a positive exponent
    // adds.
    auto digitAt = [&](std::size_t k) {
        if (k < whole.size()) return whole[k] - '0';
        if (k < count) return fraction[k - whole.size()] - '0';
        return 0;
    };
    std::size_t leadingZeros = 0;
    while (leadingZeros < count && digitAt(leadingZeros) == 0) ++leadingZeros;
    if (leadingZeros == count) return inRangeOrNot(number_reading::floating, negative, 0, false);
    // Counts the integer digits left once leading zeros are gone. For "0.05e3" the digits are 0,
    // 0, 5, so point is 1 + 3 - 2 = 2, and the loop below reads 5 and a supplied 0, giving 50.
    std::int64_t point = static_cast<std::int64_t>(whole.size()) + exponent -
                         static_cast<std::int64_t>(leadingZeros);
    // The value is below 1, as in 0.05, where point is 1 + 0 - 2 = -1, and truncates to 0.
    if (point <= 0) return inRangeOrNot(number_reading::floating, negative, 0, false);
    // The first kept digit is not 0, so 20 digits are at least 10^19, beyond any int64.
    if (point > 19) return inRangeOrNot(number_reading::floating, negative, 0, true);
    std::uint64_t magnitude = 0;
    // At most 19 digits are read, and 10^19 - 1 fits in 64 unsigned bits, so no overflow test is
    // needed. Digits from the point on are dropped, which truncates toward zero: "-1.9" gives -1.
    for (std::int64_t k = 0; k < point; ++k)
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(digitAt(leadingZeros + k));
    return inRangeOrNot(number_reading::floating, negative, magnitude, false);
}

// Reads up to maxDigits digits from i and leaves i after them. A further digit stays unread and
// fails the caller's next separator check, so a five-digit year is refused. On failure i may
// already have moved.
bool readFixed(std::string_view text, std::size_t& i, std::size_t minDigits, std::size_t maxDigits,
               int& value) {
    std::size_t start = i;
    value = 0;
    while (i < text.size() && i - start < maxDigits && isDigit(text[i]))
        value = value * 10 + (text[i++] - '0');
    return i - start >= minDigits;
}

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, as it indexes the table. February 2000 has 29 days, February 1900 has 28.
int daysInMonth(int year, int month) {
    constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

bool isNullForm(std::string_view text) {
    static constexpr std::array<std::string_view, 5> forms{"", "~", "null", "Null", "NULL"};
    return isOneOf(text, forms);
}

bool isBoolForm(std::string_view text) {
    static constexpr std::array<std::string_view, 22> forms{
        "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
        "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
    // The match is exact, so a mixed spelling such as "yEs" is no boolean.
    return isOneOf(text, forms);
}

bool isInfinityOrNanForm(std::string_view text) {
    static constexpr std::array<std::string_view, 3> infinities{".inf", ".Inf", ".INF"};
    static constexpr std::array<std::string_view, 3> nans{".nan", ".NaN", ".NAN"};
    // Tested before the sign is removed, because only the infinities may carry one: "-.inf"
    // matches, "-.nan" does not.
    if (isOneOf(text, nans)) return true;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    return isOneOf(text, infinities);
}

bool isTimestampForm(std::string_view text) {
    std::size_t i = 0;
    int year = 0, month = 0, day = 0;
    if (!readFixed(text, i, 4, 4, year) || i >= text.size() || text[i++] != '-') return false;
    const std::size_t monthStart = i;
    if (!readFixed(text, i, 1, 2, month)) return false;
    const bool twoDigitMonth = i - monthStart == 2;
    if (i >= text.size() || text[i++] != '-') return false;
    const std::size_t dayStart = i;
    if (!readFixed(text, i, 1, 2, day)) return false;
    const bool twoDigitDay = i - dayStart == 2;
    // The month range is tested first so that daysInMonth is not reached with a month outside its
    // table.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false;
    // With a time after it, the date may use single digits: "2001-1-2 3:04:05" passes, "2001-1-2"
    // alone does not.
    if (i == text.size()) return twoDigitMonth && twoDigitDay;  // a date alone is YYYY-MM-DD

    if (text[i] == 'T' || text[i] == 't') {
        ++i;
    } else if (isBlank(text[i])) {
        while (i < text.size() && isBlank(text[i])) ++i;
    } else {
        return false;
    }
    int hour = 0, minute = 0, second = 0;
    if (!readFixed(text, i, 1, 2, hour) || i >= text.size() || text[i++] != ':') return false;
    if (!readFixed(text, i, 2, 2, minute) || i >= text.size() || text[i++] != ':') return false;
    if (!readFixed(text, i, 2, 2, second)) return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    // The fraction may have any number of digits, even none after the point.
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i;
    }
    if (i == text.size()) return true;
    // Blanks may stand before the zone, as in the "2001-12-14 21:59:43.10 -5" of YAML 1.1.
    while (i < text.size() && isBlank(text[i])) ++i;
    // Trailing blanks with no zone after them are refused.
    if (i == text.size()) return false;
    if (text[i] == 'Z') return i + 1 == text.size();
    if (text[i] != '+' && text[i] != '-') return false;
    ++i;
    int zoneHour = 0, zoneMinute = 0;
    if (!readFixed(text, i, 1, 2, zoneHour) || zoneHour > 23) return false;
    // The zone may be hours alone, as in "-5"; minutes need a colon and two digits, as in
    // "+05:30".
    if (i == text.size()) return true;
    if (text[i++] != ':') return false;
    return readFixed(text, i, 2, 2, zoneMinute) && zoneMinute <= 59 && i == text.size();
}

number_reading readNumber(std::string_view text) {
    // Declared at function level because text is pointed at it below and read until the return.
    std::string withoutUnderscores;
    if (!text.empty() && (isDigit(text[0]) || text[0] == '+' || text[0] == '-') &&
        text.find('_') != std::string_view::npos) {
        withoutUnderscores.reserve(text.size());
        for (char c : text)
            if (c != '_') withoutUnderscores.push_back(c);
        text = withoutUnderscores;
    }
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return {};
    // A bare "0x" is too short to enter here and ends up in readDecimalFloat, which refuses the
    // leftover x. Once a prefix matches, its base is final: "0b12" is no number.
    if (text.size() > 2 && text[0] == '0') {
        switch (text[1]) {
            case 'x':
            case 'X':
                return readInteger(text.substr(2), 16, negative);
            case 'o':
            case 'O':
                return readInteger(text.substr(2), 8, negative);
            case 'b':
            case 'B':
                return readInteger(text.substr(2), 2, negative);
            default:
                break;
        }
    }
    if (std::all_of(text.begin(), text.end(), isDigit)) {
        // A leading 0 makes octal; with an 8 or 9 in it the digits are read as decimal.
        bool octal = text.size() > 1 && text[0] == '0' &&
                     std::all_of(text.begin(), text.end(), [](char c) { return c <= '7'; });
        // "017" gives 15, while "019" gives 19.
        return readInteger(text, octal ? 8 : 10, negative);
    }
    return readDecimalFloat(text, negative);
}

std::optional<std::string> decodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int inGroup = 0;
    int padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '=') {
            // At most two, only in the last two places of a group.
            if (inGroup < 2 || ++padding > 2) return {};
            // Padding fills a place in the group but adds no bits, which is why the tail is
            // unpacked separately at the end.
            if (++inGroup == 4) inGroup = 0;
            continue;
        } else {
            return {};
        }
        // No data may follow padding, not even in a new group.
        if (padding > 0) return {};
        group = group << 6 | static_cast<std::uint32_t>(value);
        if (++inGroup == 4) {
            // Four characters give 24 bits, written highest byte first; each cast keeps the low 8
            // bits. "TWFu" becomes "Man".
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            inGroup = 0;
        }
    }
    // Blanks aside, the characters must fill whole groups, so "QQ" without its padding is refused.
    if (inGroup != 0) return {};
    // Two characters hold 12 bits, of which the low 4 are dropped: "QQ==" leaves 1040 in group,
    // and 1040 >> 4 is 65, "A". Three hold 18 bits, of which the low 2 are dropped, leaving two
    // bytes.
    if (padding == 2) {
        out.push_back(static_cast<char>(group >> 4));
    } else if (padding == 1) {
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>(group >> 2));
    }
    return out;
}

}  // namespace corvane
