// Decoding definitions text into hook definitions: value, tag, alias and merge rules, and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "webhooks/definitions_decode.hpp"
#include "webhooks/definitions_dump.hpp"

namespace {

using corvane::decodeDefinitions;
using corvane::renderDefinitions;
using corvane::webhook;

// Feeds definitions text to the decoder and compares the outcome as one string, either the dump of
// the hooks or the failure text, so values, order and messages are fixed together. Tables paste a
// value behind a key and decode the resulting one-hook document. Two kinds of failure run through
// the tests: mismatches, which are collected and listed together, and errors that end the load
// with a single message. The dump leaves out the secret key, so tests that care about it read the
// field through hooksOf.
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();

// The dump of the decoded definitions, or the failure text.
std::string outcome(std::string_view text) {
    // The result holds one of two alternatives, the failure text or the hooks, so a failed get_if
    // means that the hooks are there.
    auto decoded = decodeDefinitions(text);
    if (const auto* failure = std::get_if<std::string>(&decoded)) return *failure;
    return renderDefinitions(std::get<std::vector<webhook>>(decoded));
}

// For tests that look at single fields. A failed decode is recorded but does not stop the test;
// the empty list comes back instead, so callers must assert the size before they index into it.
std::vector<webhook> hooksOf(std::string_view text) {
    auto decoded = decodeDefinitions(text);
    if (const auto* failure = std::get_if<std::string>(&decoded)) {
        ADD_FAILURE() << "failed to decode:\n" << text << "\n" << *failure;
        return {};
    }
    return std::get<std::vector<webhook>>(decoded);
}

std::string unmarshalErrors(std::initializer_list<std::string_view> lines) {
    std::string text = "yaml: unmarshal errors:";
    for (std::string_view line : lines) {
        text += "\n  ";
        text += line;
    }
    return text;
}

// The dump of one hook with only NumSwitches set.
std::string switches(std::int64_t count) {
    // The two spaces are the separators after an empty name and an empty path, so a count of 3
    // gives "[{  3 [] []}]". The brackets are the momentary list and the switch states.
    return "[{  " + std::to_string(count) + " [] []}]";
}

struct integer_row {
    // Pasted into the document as it stands, so a row can carry quotes, tags or nothing at all.
    std::string_view value;
    std::int64_t expected;
};

// A leading 0 means octal as long as the digits allow it: "010" is 8, but "08" and "019" are read
// as decimal. Underscores are dropped without changing the base, so "0_10" is 8 too. Fractions are
// cut towards zero, so "-2.5" gives -2 and "25e-1" gives 2, and a null gives 0.
TEST(DefinitionsIntegers, AcceptedForms) {
    // The range applies to the final value, not to the digits as written:
    // "12345678901234567890e-10" has digits beyond 64 bits and still gives 1234567890. The
    // smallest value needs its sign taken into account before the range check, since its magnitude
    // is one more than the largest value.
    const std::vector<integer_row> rows = {
        {"0", 0},
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"010", 8},
        {"-010", -8},
        {"00", 0},
        {"-0", 0},
        {"0o17", 15},
        {"0O17", 15},
        {"0x10", 16},
        {"0X1f", 31},
        {"-0x10", -16},
        {"+0x10", 16},
        {"0b101", 5},
        {"0B11", 3},
        {"-0b11", -3},
        {"1_000", 1000},
        {"+1_0", 10},
        {"0x_1_0", 16},
        {"0_10", 8},
        {"3.7", 3},
        {"-2.5", -2},
        {"-0.5", 0},
        {".5", 0},
        {"+.5", 0},
        {"1.", 1},
        {"1e3", 1000},
        {"1E+3", 1000},
        {"1.5e1", 15},
        {"25e-1", 2},
        {"0.0000001e7", 1},
        {"12345678901234567890e-10", 1234567890},
        {"1_0.5", 10},
        {"08", 8},
        {"019", 19},
        {"-019", -19},
        {"", 0},
        {"~", 0},
        {"null", 0},
        {"Null", 0},
        {"NULL", 0},
        {"9223372036854775807", largest},
        {"+9223372036854775807", largest},
        {"-9223372036854775808", smallest},
        {"0x7fffffffffffffff", largest},
        {"-0x8000000000000000", smallest},
        {"0o777777777777777777777", largest},
        {"-0b1000000000000000000000000000000000000000000000000000000000000000", smallest},
        // Truncation is exact, not through a double: these stay inside the range.
        {"9223372036854775807.999", largest},
        {"922337203685477580.7e1", largest},
        {"-9223372036854775808.9", smallest},
        {"1.9999999999999999999", 1},
        {"0e999999999999999999999", 0},
        // Explicit tags that fit.
        {"!!int 5", 5},
        {"!!int \"5\"", 5},
        {"!!int '0x10'", 16},
        {"!<tag:yaml.org,2002:int> 12", 12},
        {"!!float 3", 3},
        {"!!float 3.9", 3},
        {"!!float '-2.5'", -2},
        {"!!null ~", 0},
        {"!!null ''", 0},
    };
    for (const integer_row& row : rows) {
        std::string text = "- num_switches: " + std::string(row.value) + "\n";
        // The whole dump is compared, which also shows that the other fields stayed empty.
        EXPECT_EQ(outcome(text), switches(row.expected)) << row.value;
    }
}

struct failure_row {
    std::string_view value;
    // In the mismatch table this is only the tag and the value, with the rest of the message added
    // by the test; other tables hold a mismatch line or the complete failure text.
    std::string expected;
};

// The message names the tag that the text resolves to, which is often not what it looks like:
// "2024-02-30" is no real date and so a string, "1:30" is a string as well, and a quoted number is
// never an integer. Collections are named by tag alone, without their value.
TEST(DefinitionsIntegers, MismatchesNameTagValueAndType) {
    // The range rows sit one step outside the accepted ones: 9223372036854775808 fails where
    // 9223372036854775807 passes. A number out of range keeps its number tag and is a mismatch,
    // even with an explicit "!!int".
    const std::vector<failure_row> rows = {
        {"\"3\"", "!!str `3`"},
        {"'7'", "!!str `7`"},
        {"\"\"", "!!str ``"},
        {"'~'", "!!str `~`"},
        {">-\n    3", "!!str `3`"},
        {"yes", "!!bool `yes`"},
        {"No", "!!bool `No`"},
        {"ON", "!!bool `ON`"},
        {"off", "!!bool `off`"},
        {"y", "!!bool `y`"},
        {"N", "!!bool `N`"},
        {"TRUE", "!!bool `TRUE`"},
        {"False", "!!bool `False`"},
        {"9223372036854775808", "!!int `9223372...`"},
        {"-9223372036854775809", "!!int `-922337...`"},
        {"0x8000000000000000", "!!int `0x80000...`"},
        {"99999999999999999999999", "!!int `9999999...`"},
        {"1e19", "!!float `1e19`"},
        {"-1e300", "!!float `-1e300`"},
        {"9223372036854775808.0", "!!float `9223372...`"},
        {"1e999999999999999", "!!float `1e99999...`"},
        {".inf", "!!float `.inf`"},
        {"-.Inf", "!!float `-.Inf`"},
        {"+.INF", "!!float `+.INF`"},
        {".nan", "!!float `.nan`"},
        {".NaN", "!!float `.NaN`"},
        {".iNf", "!!str `.iNf`"},
        {"2024-03-07", "!!timestamp `2024-03-07`"},
        {"2024-03-07 09:05:03", "!!timestamp `2024-03...`"},
        {"2001-12-14t21:59:43.10-05:00", "!!timestamp `2001-12...`"},
        {"2024-02-30", "!!str `2024-02-30`"},
        {"1:30", "!!str `1:30`"},
        {"190:20:30", "!!str `190:20:30`"},
        {"abc", "!!str `abc`"},
        {"12abc", "!!str `12abc`"},
        {"0x", "!!str `0x`"},
        {"0b102", "!!str `0b102`"},
        {"0o8", "!!str `0o8`"},
        {"_1", "!!str `_1`"},
        {"._5", "!!str `._5`"},
        {"1e", "!!str `1e`"},
        {"1.5.5", "!!str `1.5.5`"},
        {"[3]", "!!seq"},
        {"{a: 1}", "!!map"},
        {"!!str 5", "!!str `5`"},
        {"!foo 5", "!foo `5`"},
        {"! 5", "! `5`"},
        {"!!bool yes", "!!bool `yes`"},
        {"!!timestamp 2001-12-14", "!!timestamp `2001-12-14`"},
        {"!!binary AQI=", "!!binary `AQI=`"},
        {"!!float .inf", "!!float `.inf`"},
        {"!!int 9223372036854775808", "!!int `9223372...`"},
        {"!!seq [3]", "!!seq"},
        {"!thing {a: 1}", "!thing"},
    };
    for (const failure_row& row : rows) {
        std::string text = "- num_switches: " + std::string(row.value) + "\n";
        EXPECT_EQ(outcome(text),
                  unmarshalErrors({"line 1: cannot unmarshal " + row.expected + " into int64"}))
            << row.value;
    }
}

// An explicit standard tag must agree with what the text resolves to. "!!int abc" contradicts
// itself and ends the load with one message, while "!!int 9223372036854775808" is an integer that
// does not fit and is only listed as a mismatch. An integer behind "!!float" is no contradiction.
TEST(DefinitionsIntegers, TextThatContradictsItsTagEndsTheLoad) {
    const std::vector<failure_row> rows = {
        {"!!int abc", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
        {"!!int 1.5", "yaml: line 1: cannot decode !!float `1.5` as a !!int"},
        {"!!int ''", "yaml: line 1: cannot decode !!null `` as a !!int"},
        {"!!float yes", "yaml: line 1: cannot decode !!bool `yes` as a !!float"},
        {"!!float 1:30", "yaml: line 1: cannot decode !!str `1:30` as a !!float"},
        {"!!bool 1", "yaml: line 1: cannot decode !!int `1` as a !!bool"},
        {"!!null 0", "yaml: line 1: cannot decode !!int `0` as a !!null"},
        {"!!timestamp 2024-13-01",
         "yaml: line 1: cannot decode !!str `2024-13-01` as a !!timestamp"},
        {"!!int abcdefghijk", "yaml: line 1: cannot decode !!str `abcdefg...` as a !!int"},
        {"!!binary a", "yaml: line 1: !!binary value contains invalid base64 data"},
    };
    for (const failure_row& row : rows) {
        std::string text = "- num_switches: " + std::string(row.value) + "\n";
        EXPECT_EQ(outcome(text), row.expected) << row.value;
    }
}

struct text_row {
    std::string_view value;
    // A view with its own length, because decoded binary data may contain a NUL.
    std::string_view expected;
};

// A text field takes the characters as written, not the resolved value, so "0x10" and "1.50" stay
// as they are. Only a real null becomes the empty text: quoting "~", or tagging it "!!str" or
// "!foo", keeps the character. Binary values are the exception and arrive decoded.
TEST(DefinitionsTexts, AnyScalarKeepsItsCharacters) {
    const std::vector<text_row> rows = {
        {"yes", "yes"},
        {"0x10", "0x10"},
        {"007", "007"},
        {"1.50", "1.50"},
        {".inf", ".inf"},
        {"1:30", "1:30"},
        {"2024-03-07", "2024-03-07"},
        {"~", ""},
        {"null", ""},
        {"NULL", ""},
        {"", ""},
        {"\"null\"", "null"},
        {"'~'", "~"},
        {"\"\"", ""},
        {"!!str ~", "~"},
        {"!!null null", ""},
        {"!foo ~", "~"},
        {"!foo bar", "bar"},
        {"!!int 0x10", "0x10"},
        {"!!float 1.50", "1.50"},
        {"!!bool On", "On"},
        {"!!timestamp 2001-12-14", "2001-12-14"},
        {"!!binary aGVsbG8gd29ybGQ=", "hello world"},
        {"!!binary |\n    aGVsbG8g\n    d29ybGQ=", "hello world"},
        {"!!binary AP8=", std::string_view("\0\xff", 2)},
        {"\"a\\tb\\u00e9\"", "a\tb\xc3\xa9"},
        {"'it''s'", "it's"},
        {">\n    folded\n    text", "folded text\n"},
        {"|-\n    line one\n    line two", "line one\nline two"},
        {"plain\n    continued", "plain continued"},
        {"100% \"sure\" %s", "100% \"sure\" %s"},
    };
    for (const text_row& row : rows) {
        // Each row goes through four text keys, so none of these fields can follow rules of its
        // own.
        for (std::string_view key : {"name", "path", "secret_key", "peek_key"}) {
            std::string text = "- " + std::string(key) + ": " + std::string(row.value) + "\n";
            std::vector<webhook> hooks = hooksOf(text);
            ASSERT_EQ(hooks.size(), 1u) << text;
            // PeekKey is the final else of this chain, so a key added to the loop above needs its
            // own branch or it will be compared with the wrong field.
            const std::string& field = key == "name"         ? hooks[0].Name
                                       : key == "path"       ? hooks[0].Path
                                       : key == "secret_key" ? hooks[0].SecretKey
                                                             : hooks[0].PeekKey;
            EXPECT_EQ(field, row.expected) << text;
        }
    }
}

TEST(DefinitionsTexts, CollectionsAndBadTagsFail) {
    const std::vector<failure_row> rows = {
        {"[a]", unmarshalErrors({"line 1: cannot unmarshal !!seq into string"})},
        {"{a: b}", unmarshalErrors({"line 1: cannot unmarshal !!map into string"})},
        {"!!set {a}", unmarshalErrors({"line 1: cannot unmarshal !!set into string"})},
        {"\n    - a", unmarshalErrors({"line 2: cannot unmarshal !!seq into string"})},
        {"!!int abc", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
        {"!!null x", "yaml: line 1: cannot decode !!str `x` as a !!null"},
        {"!!binary '@@@@'", "yaml: line 1: !!binary value contains invalid base64 data"},
    };
    for (const failure_row& row : rows) {
        std::string text = "- secret_key: " + std::string(row.value) + "\n";
        EXPECT_EQ(outcome(text), row.expected) << row.value;
    }
}

struct list_row {
    std::string_view value;
    std::string expected;  // the momentary list in the dump, or the failure text
};

// A null element counts as 0 and keeps its place, so "[0, ~, 2]" gives three numbers; order and
// duplicates are kept as well. A value that is no list gives one mismatch against []int64. Inside
// a list each bad element gives its own mismatch against int64, and the remaining elements are
// still checked.
TEST(DefinitionsLists, BlockAndFlowSequencesOfIntegers) {
    const std::vector<list_row> rows = {
        {"[0, ~, 2]", "[0 0 2]"},
        {"[0, null, 2, ]", "[0 0 2]"},
        {"\n    - 1\n    -\n    - 0x3", "[1 0 3]"},
        {"\n  - 1\n  - ~", "[1 0]"},
        {"[010, 1_0, -0x1, 2.9]", "[8 10 -1 2]"},
        {"[1, 1, 0]", "[1 1 0]"},
        {"[]", "[]"},
        {"~", "[]"},
        {"", "[]"},
        {"!!null ''", "[]"},
        {"!!seq [1, 2]", "[1 2]"},
        {"5", unmarshalErrors({"line 1: cannot unmarshal !!int `5` into []int64"})},
        {"yes", unmarshalErrors({"line 1: cannot unmarshal !!bool `yes` into []int64"})},
        {"\"[1]\"", unmarshalErrors({"line 1: cannot unmarshal !!str `[1]` into []int64"})},
        {"{a: 1}", unmarshalErrors({"line 1: cannot unmarshal !!map into []int64"})},
        {"[1, [2], yes, '3']", unmarshalErrors({"line 1: cannot unmarshal !!seq into int64",
                                                "line 1: cannot unmarshal !!bool `yes` into int64",
                                                "line 1: cannot unmarshal !!str `3` into int64"})},
        {"\n    - 1\n    - {a: b}\n    - 9223372036854775808",
         unmarshalErrors({"line 3: cannot unmarshal !!map into int64",
                          "line 4: cannot unmarshal !!int `9223372...` into int64"})},
    };
    for (const list_row& row : rows) {
        std::string text = "- momentary_switches: " + std::string(row.value) + "\n";
        // A row that starts with "yaml:" is the whole outcome; any other is put into the dump of a
        // hook with nothing else set, so "[0 0 2]" becomes "[{  0 [0 0 2] []}]".
        std::string expected =
            row.expected.starts_with("yaml:") ? row.expected : "[{  0 " + row.expected + " []}]";
        EXPECT_EQ(outcome(text), expected) << row.value;
    }
}

// The states fill the second list of the dump. Decoding does not compare their number with
// num_switches: two states for three switches are accepted here.
TEST(DefinitionsLists, SwitchStatesDecodeUnderTheSameRules) {
    EXPECT_EQ(outcome("- num_switches: 3\n  switchstates: [5, 5]\n"), "[{  3 [] [5 5]}]");
    EXPECT_EQ(outcome("- switchstates:\n"), "[{  0 [] []}]");
    EXPECT_EQ(outcome("- num_switches: 3\n  switchstates: five\n"),
              unmarshalErrors({"line 2: cannot unmarshal !!str `five` into []int64"}));
    EXPECT_EQ(outcome("- switchstates: [1, x]\n"),
              unmarshalErrors({"line 1: cannot unmarshal !!str `x` into int64"}));
}

// The values below would each fail if they were converted: an integer tag on letters, a list that
// contains itself, and a merge of a number. Under unknown keys they only have to parse.
TEST(DefinitionsKeys, UnknownKeysAreIgnoredAndTheirValuesNotInterpreted) {
    std::vector<webhook> hooks = hooksOf(
        "- name: a\n"
        "  extra: !!int abc\n"
        "  loop: &x [*x]\n"
        "  more: {<<: 5}\n"
        "  deep: {a: [1, {b: yes}]}\n");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].Name, "a");
}

// None of these spellings may fill a field, which the empty dump shows for the fields it prints.
// The secret key is checked on its own because the dump does not show it.
TEST(DefinitionsKeys, KeysAreMatchedExactlyCaseIncluded) {
    std::vector<webhook> hooks = hooksOf(
        "- Name: a\n"
        "  PATH: p\n"
        "  Secret_Key: k\n"
        "  secret-key: k\n"
        "  secretKey: k\n"
        "  numSwitches: 3\n"
        "  Num_Switches: 3\n"
        "  MomentarySwitches: [0]\n"
        "  ' name': b\n");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(renderDefinitions(hooks), "[{  0 [] []}]");
    EXPECT_EQ(hooks[0].SecretKey, "");
}

// A later value replaces the earlier one completely: lists are not joined, so [1] followed by [2,
// 3] gives [2 3]. A null counts as a value too and resets the field, turning 4 into 0 and a filled
// list into an empty one.
TEST(DefinitionsKeys, ARepeatedKeyTakesItsLastValue) {
    EXPECT_EQ(outcome("- name: a\n  name: b\n  num_switches: 2\n  num_switches: 5\n"
                      "  momentary_switches: [1]\n  momentary_switches: [2, 3]\n"),
              "[{b  5 [2 3] []}]");
    EXPECT_EQ(outcome("- num_switches: 4\n  num_switches:\n  momentary_switches: [1]\n"
                      "  momentary_switches: ~\n"),
              "[{  0 [] []}]");
}

// A key is decoded like any other text before it is compared, so quotes, "!!str" and "!!binary"
// make no difference to which field it fills. Null keys become the empty text, and keys such as 5
// or yes become texts that match no field; none of them is an error.
TEST(DefinitionsKeys, KeysAreTextsByTheTextRules) {
    std::vector<webhook> hooks = hooksOf(
        "- \"name\": a\n"
        "  !!str path: p\n"
        "  !!binary c2VjcmV0X2tleQ==: k\n"
        "  ~: ignored\n"
        "  ? \n"
        "  : ignored\n"
        "  5: ignored\n"
        "  yes: ignored\n");
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].Name, "a");
    EXPECT_EQ(hooks[0].Path, "p");
    EXPECT_EQ(hooks[0].SecretKey, "k");
}

// A key that is a collection gives a mismatch against string, and its value is passed over;
// decoding goes on with the next key, which is how the second collection key gets reported too. A
// key whose tag contradicts its text ends the load instead.
TEST(DefinitionsKeys, CollectionKeysAreMismatchesAndTheirValuesSkipped) {
    EXPECT_EQ(outcome("- ? [a]\n  : yes\n  ? {a: b}\n  : c\n  name: x\n"),
              unmarshalErrors({"line 1: cannot unmarshal !!seq into string",
                               "line 3: cannot unmarshal !!map into string"}));
    EXPECT_EQ(outcome("- !!int name: a\n"), "yaml: line 1: cannot decode !!str `name` as a !!int");
}

// A null entry still declares a hook with default fields and keeps its position, so the number of
// hooks always equals the number of entries here. In the last check the empty record stands
// between a and b.
TEST(DefinitionsEntries, NullEntriesGiveEmptyRecords) {
    std::vector<webhook> hooks = hooksOf("- ~\n-\n- null\n- !!null\n- {}\n");
    ASSERT_EQ(hooks.size(), 5u);
    for (const webhook& hook : hooks) {
        EXPECT_EQ(hook.Name, "");
        EXPECT_EQ(hook.Path, "");
        EXPECT_EQ(hook.SecretKey, "");
        EXPECT_EQ(hook.NumSwitches, 0);
        EXPECT_TRUE(hook.MomentarySwitches.empty());
    }
    EXPECT_EQ(outcome("[{name: a}, ~, {name: b}]"), "[{a  0 [] []} {  0 [] []} {b  0 [] []}]");
}

TEST(DefinitionsEntries, ScalarAndSequenceEntriesAreMismatches) {
    EXPECT_EQ(outcome("- a\n- [1]\n- 5\n- ''\n-\n  - x\n"),
              unmarshalErrors({"line 1: cannot unmarshal !!str `a` into webhook",
                               "line 2: cannot unmarshal !!seq into webhook",
                               "line 3: cannot unmarshal !!int `5` into webhook",
                               "line 4: cannot unmarshal !!str `` into webhook",
                               "line 6: cannot unmarshal !!seq into webhook"}));
}

// A document without content, a null root and an empty list all mean no hooks and are not
// failures. A quoted empty text is different and is refused as a string in the next test.
TEST(DefinitionsRoot, EmptyAndNullDocumentsGiveNoHooks) {
    for (std::string_view text :
         {"", "   \n\n", "# comment\n# more\n", "---\n", "--- # c\n...\n", "~\n", "null\n", "NULL",
          "--- ~\n", "!!null\n", "[]\n", "--- []"}) {
        EXPECT_EQ(outcome(text), "[]") << '"' << text << '"';
    }
}

TEST(DefinitionsRoot, OtherRootsAreOneMismatch) {
    const std::vector<failure_row> rows = {
        {"name: a\npath: b\n", "line 1: cannot unmarshal !!map into []webhook"},
        {"# hook\n\nname: a\n", "line 3: cannot unmarshal !!map into []webhook"},
        {"---\n<<: 5\n", "line 2: cannot unmarshal !!map into []webhook"},
        {"\"\"\n", "line 1: cannot unmarshal !!str `` into []webhook"},
        {"5\n", "line 1: cannot unmarshal !!int `5` into []webhook"},
        {"some text\n", "line 1: cannot unmarshal !!str `some text` into []webhook"},
        {"!!map {}\n", "line 1: cannot unmarshal !!map into []webhook"},
        {"!hooks {}\n", "line 1: cannot unmarshal !hooks into []webhook"},
    };
    for (const failure_row& row : rows)
        EXPECT_EQ(outcome(row.value), unmarshalErrors({row.expected})) << row.value;
}

// Reading stops at the marker that ends the first document. What follows may therefore be an
// unclosed list, a control character, invalid UTF-8, an unsupported version or an unknown alias
// without any effect on the result.
TEST(DefinitionsDocuments, OnlyTheFirstDocumentCounts) {
    for (std::string_view text : {
             "- {name: a}\n---\n- {name: b}\n",
             "--- \n- {name: a}\n--- \n- {name: b}\n",
             "- {name: a}\n...\n- {name: b}\n",
             "- {name: a}\n--- [unclosed\n",
             "- {name: a}\n--- \x01\n",
             "- {name: a}\n---\n\xff\xfe\n",
             "- {name: a}\n...\n\xff\n",
             "- {name: a}\n...\n%YAML 1.2\n---\n- {name: b}\n",
             "- {name: a}\n---\n%YAML 9.9\n",
             "- {name: a}\n---\n- *unknown\n",
             "- {name: a}\n--- |\n  a block\n...\n--- [",
         }) {
        EXPECT_EQ(outcome(text), "[{a  0 [] []}]") << text;
    }
}

// The counterpart of the test above: without a marker the extra text is still part of what is
// parsed, so a stray bracket fails the load. The message depends on whether the root was written
// in flow or block style.
TEST(DefinitionsDocuments, TextAfterTheRootWithoutAMarkerBelongsToTheFirstDocument) {
    EXPECT_EQ(outcome("[{name: a}] ]\n"), "yaml: line 1: did not find expected <document start>");
    EXPECT_EQ(outcome("- {name: a}\n]\n"), "yaml: line 2: did not find expected '-' indicator");
    // Three dashes that are not followed by a blank are no marker.
    EXPECT_EQ(outcome("- {name: a}\n---\x01\n"), "yaml: control characters are not allowed");
}

// Widens ASCII to UTF-16 by putting a NUL before each byte (big endian) or after it (little
// endian), behind the matching byte-order mark; "a" becomes 00 61 or 61 00. Other characters have
// to be added by the caller as raw code units.
std::string utf16(std::string_view ascii, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) {
        if (bigEndian) out.push_back('\0');
        out.push_back(c);
        if (!bigEndian) out.push_back('\0');
    }
    return out;
}

TEST(DefinitionsEncodings, ByteOrderMarksChooseTheEncoding) {
    EXPECT_EQ(outcome("\xEF\xBB\xBF- {name: bom, num_switches: 2}\n"), "[{bom  2 [] []}]");
    for (bool bigEndian : {false, true}) {
        EXPECT_EQ(outcome(utf16("- {name: wide, num_switches: 0x10}\n", bigEndian)),
                  "[{wide  16 [] []}]");
        // What follows the first document is not even decoded.
        EXPECT_EQ(outcome(utf16("- {name: wide}\n--- ", bigEndian) + "\x01"), "[{wide  0 [] []}]");
    }
    // "é" and U+1F600 as UTF-16LE code units.
    std::string text = utf16("- {name: caf", false) + std::string("\xE9\x00\x3D\xD8\x00\xDE", 6) +
                       utf16("}\n", false).substr(2);
    // The expected text is the same two characters in UTF-8. The pair D83D DE00 must be joined
    // into one character of four bytes, not converted as two. The closing part was cut by two
    // bytes because a second byte-order mark would otherwise stand inside the name.
    EXPECT_EQ(outcome(text), "[{caf\xC3\xA9\xF0\x9F\x98\x80  0 [] []}]");
}

TEST(DefinitionsEncodings, BadBytesAndDisallowedCharactersFail) {
    // Rows with NUL bytes give their length, as the text would otherwise end at the first NUL. One
    // literal is split before "a", because that letter would be read as part of the hex escape.
    // Seven bytes after this encoding's mark leave half a code unit over, and DC00 is a low
    // surrogate without the high one before it.
    const std::vector<failure_row> rows = {
        {"- {name: \xff}\n", "yaml: invalid leading UTF-8 octet"},
        {"- {name: \xc3}\n", "yaml: invalid trailing UTF-8 octet"},
        {"- {name: \xc3", "yaml: incomplete UTF-8 octet sequence"},
        {"- {name: a\x07}\n", "yaml: control characters are not allowed"},
        {"- {name: a\x7f}\n", "yaml: control characters are not allowed"},
        {std::string_view("- {name: a}\0\n", 13), "yaml: control characters are not allowed"},
        {std::string_view("\xFF\xFE-\x00 \x00"
                          "a",
                          7),
         "yaml: incomplete UTF-16 character"},
        {std::string_view("\xFF\xFE\x00\xDC", 4), "yaml: unexpected low surrogate area"},
        // UTF-16 without a byte-order mark is read as UTF-8 and meets NUL bytes.
        {std::string_view("-\0 \0a\0", 6), "yaml: control characters are not allowed"},
    };
    for (const failure_row& row : rows) EXPECT_EQ(outcome(row.value), row.expected) << row.value;
}

// The version has to be exactly 1.1, so the older 1.0 is refused just like 1.2. A tag declared
// with %TAG does not get in the way: the tagged mapping is still decoded as a hook.
TEST(DefinitionsVersion, OnlyYaml11IsAccepted) {
    EXPECT_EQ(outcome("%YAML 1.1\n---\n- {name: a}\n"), "[{a  0 [] []}]");
    EXPECT_EQ(outcome("%YAML 1.1\n%TAG !e! tag:example.com,2000:\n--- \n- !e!hook {name: a}\n"),
              "[{a  0 [] []}]");
    const std::vector<failure_row> rows = {
        {"%YAML 1.2\n---\n- {name: a}\n", "yaml: line 1: found incompatible YAML document"},
        {"# first\n%YAML 1.2\n---\n", "yaml: line 2: found incompatible YAML document"},
        {"%YAML 2.0\n---\n", "yaml: line 1: found incompatible YAML document"},
        {"%YAML 1.0\n---\n", "yaml: line 1: found incompatible YAML document"},
        {"%YAML 1.1\n%YAML 1.1\n---\n", "yaml: line 2: found duplicate %YAML directive"},
    };
    for (const failure_row& row : rows) EXPECT_EQ(outcome(row.value), row.expected) << row.value;
}

TEST(DefinitionsSyntax, ErrorsNameTheLineAndTheProblem) {
    const std::vector<failure_row> rows = {
        {"- a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
        {"- a\n  b\n c: d\n", "yaml: line 3: mapping values are not allowed in this context"},
        {"- name: a\n  b\n c: d\n", "yaml: line 3: could not find expected ':'"},
        {"- [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
        {"- *x\n", "yaml: line 1: unknown anchor 'x' referenced"},
        {"- *a\n- &a {}\n", "yaml: line 1: unknown anchor 'a' referenced"},
        {"\t- a\n", "yaml: line 1: found character that cannot start any token"},
        {"- 'open\n", "yaml: line 2: found unexpected end of stream"},
        {"...\n", "yaml: line 1: did not find expected node content"},
        // The whole document is parsed before any value is converted.
        {"- yes\n- [\n", "yaml: line 3: did not find expected node content"},
    };
    for (const failure_row& row : rows) EXPECT_EQ(outcome(row.value), row.expected) << row.value;
}

std::string nested(std::size_t depth) {
    // A depth of 2 gives "[[]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(DefinitionsBounds, CollectionsNestAtMost10000Deep) {
    // The root sequence and the entry count as two levels.
    EXPECT_EQ(outcome("- x: " + nested(9998) + "\n  name: deep\n"), "[{deep  0 [] []}]");
    // With the root and the entry this makes 10001 levels, one more than allowed; the 9998 above
    // gave exactly 10000. The depth counts even though the key is unknown and its value is not
    // converted.
    EXPECT_EQ(outcome("- x: " + nested(9999) + "\n"), "yaml: line 1: exceeded max depth of 10000");
    std::string block;
    // Block sequences share the limit: each dash opens one level, all on the first line.
    for (int i = 0; i < 10001; ++i) block += "- ";
    EXPECT_EQ(outcome(block + "x\n"), "yaml: line 1: exceeded max depth of 10000");
}

TEST(DefinitionsBounds, MuchContentDeepInsideFlowCollectionsFails) {
    // libyaml's time grows with the flow depth of every token; usual shapes stay far below.
    auto inside = [](std::size_t depth, std::size_t values) {
        // Puts the values inside the innermost list: depth 2 with 3 values gives "- x:
        // [[1,1,1,]]".
        std::string text = "- x: " + std::string(depth, '[');
        for (std::size_t i = 0; i < values; ++i) text += "1,";
        return text + std::string(depth, ']') + "\n";
    };
    // Neither depth nor length alone is the bound. Here 100 levels times 200000 values make 20
    // million and pass; below, 9998 levels times 40000 values make about 400 million and fail,
    // although that text has fewer values and its depth is allowed.
    EXPECT_EQ(outcome(inside(100, 200000)), "[{  0 [] []}]");
    EXPECT_EQ(outcome(inside(9998, 40000)),
              "yaml: line 1: too much content inside deeply nested flow collections");
}

// Every alias gives a record of its own with equal fields, including the secret key, which has to
// be compared separately because the dump omits it. An alias to a null entry gives an empty
// record, just as the null itself does.
TEST(DefinitionsAliases, AnAliasEntryDeclaresASecondHookWithTheSameFields) {
    std::vector<webhook> hooks = hooksOf(
        "- &h {name: a, path: p, secret_key: k, num_switches: 2, momentary_switches: [1]}\n"
        "- *h\n"
        "- &e ~\n"
        "- *e\n");
    ASSERT_EQ(hooks.size(), 4u);
    EXPECT_EQ(renderDefinitions(hooks), "[{a p 2 [1] []} {a p 2 [1] []} {  0 [] []} {  0 [] []}]");
    EXPECT_EQ(hooks[1].SecretKey, "k");
}

// Anchors reach across entries, and a scalar, a list or a key can be anchored. In the last entry
// "*k" stands for the key "name", which makes it a repeated key, so the later value "second" wins.
TEST(DefinitionsAliases, AliasesWorkForValuesListsAndKeys) {
    EXPECT_EQ(
        outcome("- {name: &n x, path: *n, num_switches: &c 3, momentary_switches: &m [0, 2]}\n"
                "- {num_switches: *c, momentary_switches: *m, switchstates: *m}\n"
                "- {&k name: first, *k : second}\n"),
        "[{x x 3 [0 2] []} {  3 [0 2] [0 2]} {second  0 [] []}]");
    EXPECT_EQ(outcome("- {momentary_switches: [&z 1, *z, *z]}\n"), "[{  0 [1 1 1] []}]");
}

TEST(DefinitionsAliases, AMismatchThroughAnAliasNamesTheAnchoredValue) {
    EXPECT_EQ(outcome("- &v\n  num_switches: yes\n- *v\n- {num_switches: *v}\n"),
              unmarshalErrors({"line 2: cannot unmarshal !!bool `yes` into int64",
                               "line 2: cannot unmarshal !!bool `yes` into int64",
                               "line 1: cannot unmarshal !!map into int64"}));
}

TEST(DefinitionsAliases, AnAnchoredValueThatContainsItselfFails) {
    const std::vector<failure_row> rows = {
        {"- &a {<<: *a}\n", "yaml: line 1: anchor 'a' value contains itself"},
        {"- &h\n  name: a\n  <<: *h\n", "yaml: line 3: anchor 'h' value contains itself"},
        {"- {momentary_switches: &l [1, *l]}\n", "yaml: line 1: anchor 'l' value contains itself"},
        {"- &a {<<: [{}, *a]}\n", "yaml: line 1: anchor 'a' value contains itself"},
    };
    for (const failure_row& row : rows) EXPECT_EQ(outcome(row.value), row.expected) << row.value;
    // Not where nothing converts it.
    EXPECT_EQ(outcome("- x: &a [*a, {b: *a}]\n  name: b\n"), "[{b  0 [] []}]");
}

// Each level merges the level below ten times: 10^levels visits for a few hundred bytes.
std::string mergeBomb(int levels, std::string_view base) {
    std::string text = "- &l0 " + std::string(base) + "\n";
    for (int i = 1; i <= levels; ++i) {
        text += "- &l" + std::to_string(i) + " {<<: [";
        // Ten aliases to the level below, with a comma before each but the first. At level 1 this
        // gives "- &l1 {<<: [*l0, *l0, ...]}".
        for (int k = 0; k < 10; ++k) text += (k ? ", *l" : "*l") + std::to_string(i - 1);
        text += "]}\n";
    }
    return text;
}

TEST(DefinitionsAliases, ExpansionFarBeyondTheDocumentFails) {
    std::string bomb = mergeBomb(9, "{name: x, num_switches: 1}");
    // Keeps the case meaningful: nine levels stand for 10^9 visits of the base, from a document of
    // under 1000 bytes.
    ASSERT_LT(bomb.size(), 1000u);
    EXPECT_EQ(outcome(bomb), "yaml: document contains excessive aliasing");
    // Every visit of the base would add a mismatch line; the bound stops that too.
    EXPECT_EQ(outcome(mergeBomb(9, "{num_switches: yes}")),
              "yaml: document contains excessive aliasing");
    // A long list shared by many hooks expands by its length each time.
    std::string shared = "- {x: &m [";
    for (int i = 0; i < 2000; ++i) shared += i ? ",0" : "0";
    shared += "]}\n";
    // 2000 hooks times 2000 elements make four million numbers from a list written once. Nothing
    // is nested here, so a bound on depth alone would not stop it.
    for (int i = 0; i < 2000; ++i) shared += "- {momentary_switches: *m}\n";
    EXPECT_EQ(outcome(shared), "yaml: document contains excessive aliasing");
}

// The counterpart of the test above: 20000 aliases are accepted, because each one adds only a
// small mapping and the document grows along with them. A fixed limit on the number of aliases
// would refuse this ordinary use.
TEST(DefinitionsAliases, SharedDefaultsInALargeFileAreFine) {
    std::string text = "- &defaults {num_switches: 4, momentary_switches: [0, 1, 2, 3]}\n";
    for (int i = 0; i < 20000; ++i)
        text += "- {<<: *defaults, name: h" + std::to_string(i) + ", path: p" + std::to_string(i) +
                "}\n";
    std::vector<webhook> hooks = hooksOf(text);
    // The entry that carries the defaults is a hook itself, hence one more than the loop adds.
    ASSERT_EQ(hooks.size(), 20001u);
    EXPECT_EQ(renderDefinitions({hooks.back()}), "[{h19999 p19999 4 [0 1 2 3] []}]");
}

TEST(DefinitionsAliases, MergedMappingsNestAtMost10000Deep) {
    // The entry merges m[links], which merges m[links - 1], and so on down to m0.
    auto chain = [](int links) {
        // The anchors sit under unknown keys, so the first hook ignores them and stays empty. Two
        // links give x0 with 7, x1 merging m0 and x2 merging m1, and then a second hook that
        // merges m2 and receives the 7 through all of them.
        std::string text = "- x0: &m0 {num_switches: 7}\n";
        for (int k = 1; k <= links; ++k)
            text += "  x" + std::to_string(k) + ": &m" + std::to_string(k) + " {<<: *m" +
                    std::to_string(k - 1) + "}\n";
        return text + "- <<: *m" + std::to_string(links) + "\n";
    };
    // The second entry and m9998 down to m0 are 10000 mappings, each merged into the one before;
    // one more link goes over the limit. The text itself stays shallow, so the limit has to be
    // applied while aliases are followed.
    EXPECT_EQ(outcome(chain(9998)), "[{  0 [] []} {  7 [] []}]");
    EXPECT_EQ(outcome(chain(9999)), "yaml: line 1: exceeded max depth of 10000");
    // Written out instead of through aliases, the text itself nests too deep first.
    std::string inline_ = "- ";
    for (int k = 0; k < 9998; ++k) inline_ += "{<<: ";
    inline_ += "{num_switches: 7}" + std::string(9998, '}') + "\n";
    // The root sequence, 9998 merging mappings and the innermost one make exactly 10000 levels,
    // the deepest text that is accepted.
    EXPECT_EQ(outcome(inline_), "[{  7 [] []}]");
}

// A merge takes effect at its place in the mapping, like a run of assignments. "num_switches: 2"
// followed by a merge of 4 therefore ends as 4, and the other order ends as 2. Nulls take part as
// well: a merged null resets an earlier 4 to 0. A list is replaced, never extended.
TEST(DefinitionsMerges, KeysAfterTheMergeOverrideAndKeysBeforeItAreOverridden) {
    EXPECT_EQ(outcome("- &d {num_switches: 4, name: d}\n"
                      "- <<: *d\n  num_switches: 2\n"
                      "- num_switches: 2\n  <<: *d\n"
                      "- <<: {num_switches: 4}\n  num_switches: ~\n"
                      "- num_switches: 4\n  <<: {num_switches: ~}\n"
                      "- <<: {momentary_switches: [1]}\n  momentary_switches: [2]\n"),
              "[{d  4 [] []} {d  2 [] []} {d  4 [] []} {  0 [] []} {  0 [] []} {  0 [2] []}]");
}

// Mappings in a merge list fill in what the ones before them left unset: the count 1 comes from
// the first, the name b from the second. What a mapping merges itself counts as part of it, so the
// nested 1 wins over the 2 that follows. Keys written after the merge still override the whole
// list.
TEST(DefinitionsMerges, InASequenceTheFirstMappingTakesPrecedence) {
    EXPECT_EQ(outcome("- <<: [{num_switches: 1}, {num_switches: 5, name: b}]\n"), "[{b  1 [] []}]");
    EXPECT_EQ(outcome("- &a {num_switches: 1, path: pa}\n"
                      "- &b {num_switches: 2, name: nb, path: pb}\n"
                      "- <<: [*a, *b]\n  path: own\n"),
              "[{ pa 1 [] []} {nb pb 2 [] []} {nb own 1 [] []}]");
    EXPECT_EQ(outcome("- <<: [{<<: {num_switches: 1}}, {num_switches: 2}]\n"), "[{  1 [] []}]");
    EXPECT_EQ(outcome("- <<: []\n  name: x\n"), "[{x  0 [] []}]");
}

// Each level hands on what it received, with its own later keys on top: the last hook gets its
// count from base, its name from mid and its path from itself.
TEST(DefinitionsMerges, MergedMappingsMayMergeInTurn) {
    EXPECT_EQ(outcome("- &base {num_switches: 1, name: base, path: b}\n"
                      "- &mid {<<: *base, name: mid}\n"
                      "- <<: *mid\n  path: top\n"),
              "[{base b 1 [] []} {mid b 1 [] []} {mid top 1 [] []}]");
}

// A quoted "<<" is an ordinary text, so it is an unknown key and its value is ignored. The
// explicit "!!merge" tag turns the quoted form into a merge again.
TEST(DefinitionsMerges, OnlyAPlainOrMergeTaggedKeyMerges) {
    EXPECT_EQ(outcome("- \"<<\": {num_switches: 3}\n- !!merge '<<': {num_switches: 3}\n"),
              "[{  0 [] []} {  3 [] []}]");
}

TEST(DefinitionsMerges, MismatchesInMergedMappingsAreInDocumentOrder) {
    EXPECT_EQ(outcome("- <<:\n    - {num_switches: yes}\n    - {num_switches: no}\n"),
              unmarshalErrors({"line 2: cannot unmarshal !!bool `yes` into int64",
                               "line 3: cannot unmarshal !!bool `no` into int64"}));
}

TEST(DefinitionsMerges, OtherMergeValuesEndTheLoad) {
    const std::vector<failure_row> rows = {
        {"- <<: 5\n", "yaml: line 1: map merge requires map or sequence of maps as the value"},
        {"- <<:\n", "yaml: line 1: map merge requires map or sequence of maps as the value"},
        {"- <<: ~\n", "yaml: line 1: map merge requires map or sequence of maps as the value"},
        {"- <<: [1]\n", "yaml: line 1: map merge requires map or sequence of maps as the value"},
        {"- <<: [[{}]]\n", "yaml: line 1: map merge requires map or sequence of maps as the value"},
        {"- <<:\n    - {}\n    - x\n",
         "yaml: line 3: map merge requires map or sequence of maps as the value"},
        {"- &s [1]\n- <<: *s\n",
         "yaml: line 2: map merge requires map or sequence of maps as the value"},
        {"- &s [{}]\n- <<: [*s]\n",
         "yaml: line 2: map merge requires map or sequence of maps as the value"},
        // A later bad value fails before an earlier mapping is applied.
        {"- <<: [{num_switches: yes}, 3]\n",
         "yaml: line 1: map merge requires map or sequence of maps as the value"},
    };
    for (const failure_row& row : rows) EXPECT_EQ(outcome(row.value), row.expected) << row.value;
}

// A mismatch does not stop the decoding: later keys, elements and entries are still checked, so
// one load shows all five problems. No hooks are returned along with them.
TEST(DefinitionsMismatches, AllAreReportedInDocumentOrder) {
    EXPECT_EQ(outcome("- name: [a]\n"
                      "  num_switches: 1\n"
                      "- num_switches: yes\n"
                      "  momentary_switches: [x, 1]\n"
                      "- 5\n"
                      "- path: {a: b}\n"),
              unmarshalErrors({"line 1: cannot unmarshal !!seq into string",
                               "line 3: cannot unmarshal !!bool `yes` into int64",
                               "line 4: cannot unmarshal !!str `x` into int64",
                               "line 5: cannot unmarshal !!int `5` into webhook",
                               "line 6: cannot unmarshal !!map into string"}));
}

TEST(DefinitionsMismatches, LinesAreCountedFromOneOverAnyLineBreak) {
    EXPECT_EQ(outcome("- name: a\r\n  path: b\r\n  num_switches: yes\r\n"),
              unmarshalErrors({"line 3: cannot unmarshal !!bool `yes` into int64"}));
    EXPECT_EQ(outcome("- name: a\r  num_switches: yes\r"),
              unmarshalErrors({"line 2: cannot unmarshal !!bool `yes` into int64"}));
    EXPECT_EQ(outcome("# one\n\n\n- num_switches: yes\n"),
              unmarshalErrors({"line 4: cannot unmarshal !!bool `yes` into int64"}));
}

// A value of up to ten bytes is shown whole; a longer one is cut to seven bytes plus three dots,
// which again makes ten. "abcdefghij" therefore stays, while one letter more gives "abcdefg...".
// The cut can leave a message that is not valid UTF-8.
TEST(DefinitionsMismatches, LongValuesAreCutToSevenBytes) {
    const std::vector<failure_row> rows = {
        {"abcdefghij", "`abcdefghij`"},
        {"abcdefghijk", "`abcdefg...`"},
        {"'a very long text value'", "`a very ...`"},
        // Bytes, not characters: the fourth "é" is cut in half.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "`\xC3\xA9\xC3\xA9\xC3\xA9\xC3...`"},
    };
    for (const failure_row& row : rows) {
        std::string text = "- num_switches: " + std::string(row.value) + "\n";
        EXPECT_EQ(outcome(text), unmarshalErrors({"line 1: cannot unmarshal !!str " + row.expected +
                                                  " into int64"}))
            << row.value;
    }
}

TEST(DefinitionsMismatches, AReaderErrorDuringConversionEndsTheLoadAlone) {
    EXPECT_EQ(outcome("- num_switches: yes\n- num_switches: !!int x\n- num_switches: no\n"),
              "yaml: line 2: cannot decode !!str `x` as a !!int");
}

}  // namespace
