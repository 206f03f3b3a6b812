// YAML 1.1 scalar forms, exact number reading and Base64.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webhooks/yaml/yaml_scalar.hpp"

namespace {

using corvane::number_reading;

// Each word is accepted in exactly three spellings: all lower case, first letter capital, all
// capitals. Any other mix, such as nULL or yES, is refused.
TEST(ScalarForms, NullAndBooleanWords) {
    for (std::string_view text : {"", "~", "null", "Null", "NULL"})
        EXPECT_TRUE(corvane::isNullForm(text)) << text;
    for (std::string_view text : {"nULL", "nil", " ", "~~", "None"})
        EXPECT_FALSE(corvane::isNullForm(text)) << text;
    // The single letters y and n count as booleans, but t and f below do not, nor do the digits 1
    // and 0.
    for (std::string_view text :
         {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
          "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})
        EXPECT_TRUE(corvane::isBoolForm(text)) << text;
    // The whole text must match: "Off " fails on its trailing space alone.
    for (std::string_view text : {"yES", "tRUE", "oN", "1", "0", "t", "f", "nO", "Off "})
        EXPECT_FALSE(corvane::isBoolForm(text)) << text;
}

TEST(ScalarForms, InfinityAndNotANumber) {
    // A sign may stand before the infinity forms only; -.nan and +.NaN are refused below.
    for (std::string_view text :
         {".inf", ".Inf", ".INF", "+.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"})
        EXPECT_TRUE(corvane::isInfinityOrNanForm(text)) << text;
    for (std::string_view text : {"inf", ".iNf", "-.nan", "+.NaN", ".infinity", "1.inf", ".in"})
        EXPECT_FALSE(corvane::isInfinityOrNanForm(text)) << text;
}

TEST(ScalarForms, Timestamps) {
    // With a time present, month, day and hour may have one digit, as in 2001-1-4 1:59:43. The
    // fraction after the point may be empty, and the zone may follow a space or be left out.
    for (std::string_view text :
         {"2001-12-14", "2024-02-29", "2001-12-14t21:59:43.10-05:00", "2001-12-14T21:59:43Z",
          "2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.10 Z", "2001-1-4 1:59:43",
          "2001-12-14\t21:59:43+05:30", "2001-12-14 21:59:43.", "2001-12-14 21:59:43 +05"})
        EXPECT_TRUE(corvane::isTimestampForm(text)) << text;
    // A date alone needs two-digit month and day, so 2001-1-4 fails here. Days are checked against
    // the calendar: February 29 passes in 2024 and fails in 2023. A space after the seconds must
    // lead to a zone.
    for (std::string_view text :
         {"2001-1-4", "2023-02-29", "2001-13-01", "2001-00-10", "2001-12-32", "01-12-14",
          "2001-12-14 24:00:00", "2001-12-14 21:60:00", "2001-12-14 21:59:4", "2001-12-14x",
          "2001-12-14 21:59:43 ", "2001-12-14 21:59:43+5:3", "2001-12-14T", "20011-12-14"})
        EXPECT_FALSE(corvane::isTimestampForm(text)) << text;
}

// A number too large to hold keeps its form: 9223372036854775808 is still an integer, just without
// a value.
struct number_row {
    std::string_view text;
    number_reading::form_kind form;
    std::optional<std::int64_t> value;  // nothing when out of range
};

TEST(ScalarNumbers, FormsValuesAndRange) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
    const auto integer = number_reading::integer;
    const auto floating = number_reading::floating;
    const auto none = number_reading::none;
    // A leading 0 means octal only if every digit fits: 0777 is 7*64 + 7*8 + 7 = 511, while 0778
    // is read as decimal 778. Fractions are cut toward zero before the range check, so
    // 9223372036854775807.5 still fits. The e47 row shifts 47 decimals into exactly the largest
    // value; going through a double would round it up to 2^63 and out of range. The exponent of
    // 1e-99999999999999999999 itself exceeds 64 bits, yet the result must be 0.
    const std::vector<number_row> rows = {
        {"42", integer, 42},
        {"-42", integer, -42},
        {"0777", integer, 511},
        {"0778", integer, 778},
        {"0x_FF", integer, 255},
        {"0b_1_0", integer, 2},
        {"9223372036854775807", integer, largest},
        {"9223372036854775808", integer, std::nullopt},
        {"-9223372036854775808", integer, smallest},
        {"-9223372036854775809", integer, std::nullopt},
        {"18446744073709551616", integer, std::nullopt},
        {"0xffffffffffffffff", integer, std::nullopt},
        {"-0x8000000000000001", integer, std::nullopt},
        {"0.9", floating, 0},
        {"-0.9", floating, 0},
        {"9.9", floating, 9},
        {"-9.9", floating, -9},
        {"9223372036854775807.5", floating, largest},
        {"9223372036854775808.5", floating, std::nullopt},
        {"-9223372036854775808.5", floating, smallest},
        {"-9223372036854775809.0", floating, std::nullopt},
        {"0.00000000000000000000000000009223372036854775807e47", floating, largest},
        {"1e18", floating, 1000000000000000000},
        {"1e19", floating, std::nullopt},
        {"1e-99999999999999999999", floating, 0},
        {"000000000000000000000000001e2", floating, 100},
        {"5e+0", floating, 5},
        {"", none, std::nullopt},
        {"+", none, std::nullopt},
        {"-", none, std::nullopt},
        {".", none, std::nullopt},
        {"1_", integer, 1},
        {"_1", none, std::nullopt},
        {"0x", none, std::nullopt},
        {"0xg", none, std::nullopt},
        {"1e", none, std::nullopt},
        {"1e+", none, std::nullopt},
        {"e5", none, std::nullopt},
        {"++1", none, std::nullopt},
        {"1 ", none, std::nullopt},
        {"0x1p3", none, std::nullopt},
    };
    for (const number_row& row : rows) {
        number_reading reading = corvane::readNumber(row.text);
        EXPECT_EQ(reading.form, row.form) << row.text;
        // Rows of form none have no value either, so text that is no number must also report
        // inRange as false.
        EXPECT_EQ(reading.inRange, row.value.has_value()) << row.text;
        // Both sides must hold a value before they are compared; a disagreement has already been
        // reported by the check above, and the loop goes on to the next row.
        if (row.value && reading.inRange) {
            EXPECT_EQ(reading.value, *row.value) << row.text;
        }
    }
}

TEST(ScalarBase64, StandardAlphabetWithPadding) {
    struct row {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    // Spaces and line breaks between the characters are skipped. Padding is required and may only
    // end the text, so QQ and QQ==QUJD are both refused, as are the characters - and _. In +/+/
    // the sextets 62, 63, 62, 63 join into the bytes fb ff bf.
    const std::vector<row> rows = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"aGVs\n bG8=\r\n", "hello"},
        {"+/+/", "\xfb\xff\xbf"},
        {"QQ", std::nullopt},
        {"QUI", std::nullopt},
        {"Q===", std::nullopt},
        {"====", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"QQ=A", std::nullopt},
        {"QU-D", std::nullopt},
        {"QU_D", std::nullopt},
    };
    // An empty optional never equals one that holds an empty string, so a refusal cannot pass for
    // a decode to no bytes.
    for (const row& r : rows) EXPECT_EQ(corvane::decodeBase64(r.text), r.bytes) << r.text;
}

}  // namespace
