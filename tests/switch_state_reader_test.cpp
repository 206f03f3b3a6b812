// The incremental reader of switch state bodies: grammar, element rules, chunking and the corpus.
#include "service/hooks/switch_state_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace {

using corvane::read_status;
using elements = std::vector<std::optional<std::int64_t>>;

// Feeds JSON bodies to the incremental switch state reader and compares the result with expected
// values, both as one piece and cut into smaller pieces. Each reading ends up in an outcome, which
// holds the status, stored elements, error text and bytes used, so two readings can be compared as
// one value. Most tests are tables passed to checkCases, which judges the whole-body reading first
// and then uses it as the reference for the split readings. The remaining tests drive a reader by
// hand to cover the depth limit, very long arrays and chunks sent after the end. The last one runs
// a folder of JSON files, where the prefix of the file name decides the expected result.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// What reading one whole body gave.
struct outcome {
    // Starting at more matters for an empty list of pieces: the loop in readPieces then runs zero
    // times, and the status must still lead to the finishing call.
    read_status status = read_status::more;
    elements stored;
    std::string error;
    std::size_t used = 0;  // bytes of the body read

    // Compares the four fields, so a split reading must match the whole one in its error text and
    // byte count too, not just in its elements.
    bool operator==(const outcome&) const = default;
};

// GoogleTest prints an outcome through this operator when a comparison fails. A position without a
// value shows as "-", so {1, none, 3} prints as "1 - 3".
std::ostream& operator<<(std::ostream& out, const outcome& o) {
    out << "status " << static_cast<int>(o.status) << ", used " << o.used << ", error \"" << o.error
        << "\", elements [";
    for (const auto& e : o.stored) out << (e ? std::to_string(*e) : "-") << ' ';
    return out << ']';
}

// Feeds the body in the given pieces, stopping as the reader says, then ends it.
outcome readPieces(const std::vector<std::string_view>& pieces, std::size_t positions) {
    corvane::switch_state_reader reader = corvane::makeSwitchStateReader(positions);
    outcome result;
    for (std::string_view piece : pieces) {
        const corvane::read_step step = corvane::readSwitchStateChunk(reader, piece);
        // A step counts only the bytes of its own piece, so the sum is the offset in the whole
        // body where reading stopped.
        result.used += step.used;
        result.status = step.status;
        // Leaves before the size expectation below, because a piece that completes or breaks the
        // value may be used only in part, as in "[1] x", where 3 of 5 bytes are read.
        if (step.status != read_status::more) break;
        EXPECT_EQ(step.used, piece.size()) << "a reader wanting more read all it was given";
    }
    // Finishing is needed only while the reader still wants more. A bare number such as "12" stays
    // open until the body ends, since another digit could follow; the same call turns a cut-off
    // body such as "[1,2" into a failure.
    if (result.status == read_status::more) result.status = corvane::finishSwitchStateBody(reader);
    // Copied into the outcome because the reader is local to this function and the result outlives
    // it.
    result.stored.assign(reader.elements().begin(), reader.elements().end());
    result.error = reader.error();
    return result;
}

// An empty body still becomes one empty piece here, whereas readBytewise makes no piece at all
// from it; both must give the same outcome.
outcome readWhole(std::string_view body, std::size_t positions) {
    return readPieces({body}, positions);
}

outcome readBytewise(std::string_view body, std::size_t positions) {
    std::vector<std::string_view> pieces;
    // The pieces are views into the body, not copies, so the body has to outlive the reading.
    for (std::size_t i = 0; i < body.size(); ++i) pieces.push_back(body.substr(i, 1));
    return readPieces(pieces, positions);
}

// The whole body, every split into two pieces, and single bytes must all read alike.
void expectSameAtEverySplit(std::string_view body, std::size_t positions, const outcome& whole) {
    // Both ends are included, so an empty first piece and an empty second piece are covered as
    // well. A body of 7 bytes gives 8 splits.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        ASSERT_EQ(readPieces({body.substr(0, cut), body.substr(cut)}, positions), whole)
            << "split at " << cut;
    }
    // Puts a chunk boundary at each place at once, for instance between all the digits of one
    // number or inside a multi-byte character, which a single cut can't do.
    ASSERT_EQ(readBytewise(body, positions), whole) << "byte by byte";
}

// One table line: a body, the number of positions the reader keeps, and what must come out. A done
// status together with a non-empty errorPart describes a well-formed value whose type or elements
// were refused.
struct reader_case {
    std::string body;
    std::size_t positions;
    read_status status;
    elements stored;
    std::string errorPart;  // empty: no error at all
    std::size_t used;       // bytes of the body that belong to the first value
};

void checkCases(const std::vector<reader_case>& cases) {
    for (const reader_case& c : cases) {
        // Adds the body to any failure below, since the line number reported would be the same for
        // all cases of a table.
        SCOPED_TRACE("body: " + c.body);
        const outcome whole = readWhole(c.body, c.positions);
        EXPECT_EQ(whole.status, c.status);
        EXPECT_EQ(whole.stored, c.stored);
        // An empty errorPart demands an empty error. It can't go through the search below, because
        // an empty text is found in every string.
        if (c.errorPart.empty()) {
            EXPECT_EQ(whole.error, "");
        } else {
            EXPECT_NE(whole.error.find(c.errorPart), std::string::npos) << whole.error;
        }
        // The table's byte count is compared for done only, so the 0 in the failing cases is just
        // a filler. The splits below still compare the real count of a failed reading.
        if (c.status == read_status::done) {
            EXPECT_EQ(whole.used, c.used);
        }
        // The whole reading serves as the reference, having just been compared with the table
        // itself.
        expectSameAtEverySplit(c.body, c.positions, whole);
    }
}

constexpr auto done = read_status::done;
constexpr auto failed = read_status::failed;
// Stands for a position without a value, which a null element and a refused element both leave
// behind; only the error text tells the two apart.
constexpr auto none = std::nullopt;

// Positions past the array's end are simply absent from the elements, so "[1,2]" with 3 positions
// gives two. Elements past the last position are read but dropped: "[1,2,3,4,5]" uses 11 bytes and
// keeps three. Whitespace before the value counts as used and whitespace after it doesn't, hence
// 17 of 18 bytes in the second case. A body of null is accepted like an empty array.
TEST(SwitchStateReader, ArraysStoreIntegersByPosition) {
    checkCases({
        {"[1,2,3]", 3, done, {1, 2, 3}, "", 7},
        {" \t\r\n[ 1 ,\n-2\t,3\r] ", 3, done, {1, -2, 3}, "", 17},
        {"[]", 3, done, {}, "", 2},
        {"[ ]", 3, done, {}, "", 3},
        {"[1,2]", 3, done, {1, 2}, "", 5},
        {"[1,2,3,4,5]", 3, done, {1, 2, 3}, "", 11},
        {"[1,null,3]", 3, done, {1, none, 3}, "", 10},
        {"null", 3, done, {}, "", 4},
        {"[0,-0,10,-10]", 4, done, {0, 0, 10, -10}, "", 13},
        {"[9223372036854775807,-9223372036854775808]", 2, done, {int64Max, int64Min}, "", 42},
        {"[1,2]", 0, done, {}, "", 5},
    });
}

// A refused element doesn't fail the reading: the status stays done, its position is left empty
// and later elements are still stored. In "[1e2,0.5,-0.0]" three elements are refused and the
// error names position 0. The way a number is written decides, so 1e2 and 2.0 are refused although
// their values are whole. Elements beyond the positions are judged too, which is why "[1,\"x\"]"
// with 0 positions reports position 1.
TEST(SwitchStateReader, RefusedElementsKeepTheFirstErrorAndTheRestIsStillStored) {
    // Far longer than the 19 digits of the largest signed 64-bit integer. The error quotes only
    // the leading digits followed by "...", while the used count still covers the full 400 digits
    // and two brackets, 402 bytes.
    const std::string manyNines(400, '9');
    checkCases({
        {"[1,2,3,4,\"x\"]", 3, done, {1, 2, 3}, "type error at position 4: found a string", 13},
        {"[1,2.0,3]",
         3,
         done,
         {1, none, 3},
         "position 1: found the number 2.0, expected an integer without fraction",
         9},
        {"[1e2,0.5,-0.0]", 3, done, {none, none, none}, "position 0: found the number 1e2,", 14},
        {"[1E+2]",
         1,
         done,
         {none},
         "found the number 1E+2, expected an integer without fraction or exponent",
         6},
        {"[1e-2]", 1, done, {none}, "found the number 1e-2,", 6},
        {"[9223372036854775808]",
         1,
         done,
         {none},
         "position 0: the integer 9223372036854775808 is outside the signed 64-bit range",
         21},
        {"[-9223372036854775809,5]",
         2,
         done,
         {none, 5},
         "the integer -9223372036854775809 is outside",
         24},
        {"[" + manyNines + "]",
         1,
         done,
         {none},
         "the integer 999999999999999999999999... is outside",
         402},
        {"[true,false,\"a\",[1],{\"a\":1},5]",
         6,
         done,
         {none, none, none, none, none, 5},
         "position 0: found true",
         30},
        {"[[1,2],3]", 2, done, {none, 3}, "position 0: found an array", 9},
        {"[{},3]", 2, done, {none, 3}, "position 0: found an object", 6},
        {"[1,false]", 2, done, {1, none}, "position 1: found false", 9},
        {"[1,\"x\"]", 0, done, {}, "position 1: found a string", 7},
        {"[\"a\\u00e9\\n\\\"\\\\\\/\\b\\f\\r\\t\",1]", 2, done, {none, 1}, "found a string", 29},
        {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\",1]",
         2,
         done,
         {none, 1},
         "found a string",
         19},
        {"[\"\\uD800\"]", 1, done, {none}, "found a string", 10},
    });
}

// A first value of the wrong type is still well-formed, so the status is done and the error
// carries the type. Arrays nested in an object aren't taken for the switch array: the last case
// reads all 20 bytes and stores nothing.
TEST(SwitchStateReader, FirstValuesOtherThanArraysAreTypeErrors) {
    checkCases({
        {"1", 3, done, {}, "type error: the body is a number", 1},
        {"-0.5e3 ", 3, done, {}, "the body is a number", 6},
        {"\"s\"", 3, done, {}, "the body is a string", 3},
        {"true", 3, done, {}, "the body is a boolean", 4},
        {"false", 3, done, {}, "the body is a boolean", 5},
        {"{}", 3, done, {}, "the body is an object", 2},
        {"{\"a\":[1,{\"b\":null}]}", 3, done, {}, "the body is an object", 20},
    });
}

// Reading stops at the end of the first value, so even bytes that are no valid UTF-8 may follow.
// The byte that ends a bare number isn't counted: "12 " uses 2. "0123" uses 1, because a leading
// zero is a complete number, yet inside an array the same digits are a syntax error, as "[01]"
// shows in the next test.
TEST(SwitchStateReader, WhateverFollowsTheFirstValueIsNotRead) {
    checkCases({
        {"[1] x", 1, done, {1}, "", 3},
        {"[1][2]", 1, done, {1}, "", 3},
        {"[1]]", 1, done, {1}, "", 3},
        {"nullx", 1, done, {}, "", 4},
        {"12 ", 1, done, {}, "the body is a number", 2},
        {"0123", 1, done, {}, "the body is a number", 1},
        {"7,", 1, done, {}, "the body is a number", 1},
        {"[2] \xFF\xFE", 1, done, {2}, "", 3},
    });
}

// Offsets count from 0, so the '2' in "[1 2]" is byte 3, while a body that breaks off reports its
// length. A failed reading gives no elements, even if some were complete before the fault, as in
// "[1,2". A UTF-8 fault is reported at the first byte that can't continue: 0xC0 can't start a
// character and fails at byte 2, whereas 0xED may, so the 0xA0 after it is blamed at byte 3.
TEST(SwitchStateReader, BodiesWithoutAWellFormedFirstValueFail) {
    checkCases({
        {"", 3, failed, {}, "the body holds no JSON value", 0},
        {"  \n\t\r ", 3, failed, {}, "the body holds no JSON value", 0},
        {"[1,2", 3, failed, {}, "the body ended at byte 4, inside the JSON value", 0},
        {"[1,2,", 3, failed, {}, "ended at byte 5", 0},
        {"[\"ab", 3, failed, {}, "ended at byte 4", 0},
        {"nul", 3, failed, {}, "ended at byte 3", 0},
        {"-", 3, failed, {}, "ended at byte 1", 0},
        {"1.", 3, failed, {}, "ended at byte 2", 0},
        {"1e+", 3, failed, {}, "ended at byte 3", 0},
        {"[1 2]", 3, failed, {}, "syntax error at byte 3: found '2', expected ',' or ']'", 0},
        {"[1,]", 3, failed, {}, "syntax error at byte 3: found ']', expected a value", 0},
        {"[,1]", 3, failed, {}, "syntax error at byte 1: found ',', expected a value or ']'", 0},
        {"[01]", 3, failed, {}, "syntax error at byte 2: found '1'", 0},
        {"[1.]", 3, failed, {}, "at byte 3: found ']', expected a digit after '.'", 0},
        {"[.5]", 3, failed, {}, "at byte 1: found '.'", 0},
        {"[-]", 3, failed, {}, "expected a digit after '-'", 0},
        {"[+1]", 3, failed, {}, "at byte 1: found '+'", 0},
        {"[1e]", 3, failed, {}, "expected a digit of the exponent", 0},
        {"[1e+-1]", 3, failed, {}, "at byte 4: found '-', expected a digit of the exponent", 0},
        {"\xEF\xBB\xBF[1]", 3, failed, {}, "syntax error at byte 0: found byte 0xEF", 0},
        {"[1,\"a\x01\"]", 3, failed, {}, "at byte 5: unescaped control character byte 0x01", 0},
        {"[\"\t\"]", 3, failed, {}, "unescaped control character byte 0x09", 0},
        {"[\"\\x\"]", 3, failed, {}, "at byte 3: invalid escape: found 'x'", 0},
        {"[\"\\u12G4\"]", 3, failed, {}, "at byte 6: found 'G', expected a hex digit", 0},
        {"[\"\xFF\"]", 3, failed, {}, "at byte 2: invalid UTF-8 in a string: found byte 0xFF", 0},
        {"[\"\xC3\"]",
         3,
         failed,
         {},
         "at byte 3: invalid UTF-8 in a string: found '\"', expected a continuation byte",
         0},
        {"[\"\xED\xA0\x80\"]",
         3,
         failed,
         {},
         "at byte 3: invalid UTF-8 in a string: found byte 0xA0",
         0},
        {"[\"\xE0\x80\x80\"]",
         3,
         failed,
         {},
         "at byte 3: invalid UTF-8 in a string: found byte 0x80",
         0},
        {"[\"\xF4\x90\x80\x80\"]",
         3,
         failed,
         {},
         "at byte 3: invalid UTF-8 in a string: found byte 0x90",
         0},
        {"[\"\xC0\xAF\"]",
         3,
         failed,
         {},
         "at byte 2: invalid UTF-8 in a string: found byte 0xC0",
         0},
        {"[tru]", 3, failed, {}, "at byte 4: found ']', expected 'true'", 0},
        {"[True]", 3, failed, {}, "at byte 1: found 'T'", 0},
        {"{\"a\" 1}", 3, failed, {}, "at byte 5: found '1', expected ':'", 0},
        {"{1:2}", 3, failed, {}, "at byte 1: found '1', expected a string key or '}'", 0},
        {"{\"a\":1,}", 3, failed, {}, "at byte 7: found '}', expected a string key", 0},
        {"[1}", 3, failed, {}, "at byte 2: found '}', expected ',' or ']'", 0},
        {"{\"a\":1]", 3, failed, {}, "at byte 6: found ']', expected ',' or '}'", 0},
        {"[\f]", 3, failed, {}, "found byte 0x0C", 0},
        {"]", 3, failed, {}, "found ']', expected a JSON value", 0},
    });
}

TEST(SwitchStateReader, ASyntaxErrorAfterRefusedElementsReplacesTheirError) {
    // The string at position 0 is refused first, which records a type error; then the body breaks
    // off after the comma. The later fault wins because the body as a whole has no usable value.
    const outcome o = readWhole("[\"x\",1,", 3);
    EXPECT_EQ(o.status, failed);
    EXPECT_NE(o.error.find("ended"), std::string::npos) << o.error;
}

TEST(SwitchStateReader, NestingIsBoundedAtTenThousandLevels) {
    const std::size_t limit = corvane::maxNestingDepth;
    // Pins the constant, because the error text expected at the end of this test spells out the
    // number.
    ASSERT_EQ(limit, 10000u);
    const std::string deepest = std::string(limit, '[') + std::string(limit, ']');
    const outcome atLimit = readWhole(deepest, 1);
    EXPECT_EQ(atLimit.status, done);
    EXPECT_EQ(atLimit.used, deepest.size());
    EXPECT_NE(atLimit.error.find("position 0: found an array"), std::string::npos);
    // Compared byte by byte only: cutting these 20000 bytes at every place would mean reading them
    // 20001 times.
    EXPECT_EQ(readBytewise(deepest, 1), atLimit);

    // One array around 9999 objects reaches exactly 10000 levels, showing that arrays and objects
    // count towards the same limit.
    const std::string objects = std::string("[") + [&] {
        std::string s;
        for (std::size_t i = 1; i < limit; ++i) s += "{\"\":";
        s += "1";
        for (std::size_t i = 1; i < limit; ++i) s += "}";
        return s;
    }() + "]";
    EXPECT_EQ(readWhole(objects, 1).status, done);

    // With one bracket more, the 10001st opening bracket sits at byte 10000 counted from 0, which
    // is the offset in the expected error.
    const outcome tooDeep = readWhole(std::string(limit + 1, '[') + std::string(limit + 1, ']'), 1);
    EXPECT_EQ(tooDeep.status, failed);
    EXPECT_EQ(tooDeep.error,
              "syntax error at byte 10000: arrays and objects nested deeper than 10000 levels");
}

TEST(SwitchStateReader, EndlessOpeningBracketsStopAtTheLimit) {
    // A body of endless "[" fails once past the limit; the reader asks for nothing more.
    corvane::switch_state_reader reader = corvane::makeSwitchStateReader(4);
    const std::string block(4096, '[');
    int blocksRead = 0;
    read_status status = read_status::more;
    // The cap of 1000 blocks ends the loop even if the reader kept asking for more; the
    // expectations below would then fail instead of the test hanging.
    while (status == read_status::more && blocksRead < 1000) {
        status = corvane::readSwitchStateChunk(reader, block).status;
        ++blocksRead;
    }
    EXPECT_EQ(status, failed);
    // Two blocks open 8192 levels, still under 10000, so the limit is crossed within the third.
    EXPECT_EQ(blocksRead, 3);
}

TEST(SwitchStateReader, ElementsBeyondThePositionsAreJudgedButNeverKept) {
    corvane::switch_state_reader reader = corvane::makeSwitchStateReader(3);
    ASSERT_EQ(corvane::readSwitchStateChunk(reader, "[").status, read_status::more);
    // Each repetition ends in a comma, so blocks can follow one another without a seam, and the
    // closing "1.5]" is a valid next element.
    const std::string block = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "123456,";
        return s;
    }();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(corvane::readSwitchStateChunk(reader, block).status, read_status::more);
    }
    // A thousand blocks of a thousand numbers have passed, but the stored elements stay at the
    // three positions asked for, while the count goes on and gives later errors their position.
    EXPECT_EQ(reader.elements().size(), 3u);
    EXPECT_EQ(reader.elementCount(), 1000000u);
    EXPECT_EQ(corvane::readSwitchStateChunk(reader, "1.5]").status, done);
    EXPECT_EQ(elements(reader.elements().begin(), reader.elements().end()),
              (elements{123456, 123456, 123456}));
    // Positions count from 0, so the element after the first million is position 1000000. It is
    // refused although it could never be stored.
    EXPECT_EQ(reader.error(),
              "type error at position 1000000: found the number 1.5, expected an integer without "
              "fraction or exponent");
}

TEST(SwitchStateReader, ChunksAfterTheEndAreNotRead) {
    corvane::switch_state_reader reader = corvane::makeSwitchStateReader(1);
    EXPECT_EQ(corvane::readSwitchStateChunk(reader, "[4").status, read_status::more);
    const corvane::read_step end = corvane::readSwitchStateChunk(reader, "2]garbage");
    EXPECT_EQ(end.status, done);
    // The number 42 is split between the chunks. Only "2]" of this chunk belongs to the value, and
    // the "[4" of the earlier chunk isn't counted again.
    EXPECT_EQ(end.used, 2u);
    // A well-formed array sent after the end must not start a new value: it uses 0 bytes and the
    // stored 42 stays, as the last expectation confirms.
    const corvane::read_step after = corvane::readSwitchStateChunk(reader, "[1]");
    EXPECT_EQ(after.status, done);
    EXPECT_EQ(after.used, 0u);
    EXPECT_EQ(corvane::finishSwitchStateBody(reader), done);
    EXPECT_EQ(elements(reader.elements().begin(), reader.elements().end()), (elements{42}));
}

// n_ files whose first value is complete and well-formed before the fault: a value followed
// by stray text, which the reader never reads.
const std::set<std::string> refusedOnlyForWhatFollows = {
    "n_array_comma_after_close.json",                        // [""],
    "n_array_extra_close.json",                              // ["x"]]
    "n_multidigit_number_then_00.json",                      // 123 then a NUL byte
    "n_object_trailing_comment.json",                        // {"a":"b"}/**/
    "n_object_trailing_comment_open.json",                   // {"a":"b"}/**//
    "n_object_trailing_comment_slash_open.json",             // {"a":"b"}//
    "n_object_trailing_comment_slash_open_incomplete.json",  // {"a":"b"}/
    "n_object_with_trailing_garbage.json",                   // {"a":"b"} #
    "n_string_with_trailing_garbage.json",                   // ""x
    "n_structure_array_trailing_garbage.json",               // [1]x
    "n_structure_array_with_extra_array_close.json",         // [1]]
    "n_structure_close_unopened_array.json",                 // 1]
    "n_structure_double_array.json",                         // [][]
    "n_structure_number_with_trailing_garbage.json",         // 2@
    "n_structure_object_followed_by_closing_object.json",    // {}}
    "n_structure_object_with_trailing_garbage.json",         // {"a":true} "x"
    "n_structure_trailing_#.json",                           // {"a":"b"}#{}
};

TEST(SwitchStateReader, ConformanceCorpus) {
    const std::filesystem::path folder =
        corvane::testing::sharedTestData() / "json-test-suite" / "test_parsing";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting makes the order of failures the same from run to
    // run.
    std::sort(files.begin(), files.end());
    // Stops an empty folder from passing as a corpus without faults.
    ASSERT_FALSE(files.empty()) << folder;

    int accepted = 0, refused = 0;
    std::set<std::string> refusedOnlyForWhatFollowsSeen;
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const std::string body = corvane::testing::readFile(path);
        const outcome whole = readWhole(body, 8);
        // Trying each cut costs the square of the size: a file of 4096 bytes is already read 4097
        // times, about 16 million bytes. Larger files are only read byte by byte.
        if (body.size() <= 4096) {
            expectSameAtEverySplit(body, 8, whole);
        } else {
            EXPECT_EQ(readBytewise(body, 8), whole);
        }
        (whole.status == done ? accepted : refused)++;
        // Files with neither prefix have no expected status; they only have to read alike in
        // pieces and are counted.
        if (name.starts_with("y_")) {
            EXPECT_EQ(whole.status, done) << whole;
        } else if (name.starts_with("n_")) {
            const bool valueBeforeFault = refusedOnlyForWhatFollows.contains(name);
            // The n_ files are invalid as whole documents, but the reader judges the first value
            // alone, so the listed ones must come out as done.
            EXPECT_EQ(whole.status, valueBeforeFault ? done : failed) << whole;
            if (valueBeforeFault) {
                EXPECT_LT(whole.used, body.size()) << "the stray text was read";
                refusedOnlyForWhatFollowsSeen.insert(name);
            }
        }
    }
    // Names are added only when met in the folder, so a listed file that is absent from the corpus
    // shows up here.
    EXPECT_EQ(refusedOnlyForWhatFollowsSeen, refusedOnlyForWhatFollows);
    std::cout << files.size() << " corpus files: " << accepted << " read as well-formed, "
              << refused << " refused\n";
}

}  // namespace
