// The switch state body: its exact form for every width of integer, and bodies that read back.
#include "service/states/switch_state_body.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "service/hooks/switch_state_reader.hpp"

namespace {

using states_t = std::vector<std::int64_t>;

// Compares the text written by appendSwitchStateBody with fixed strings, with text built from
// std::to_string, and with what the reader makes of it. The form is a bracketed list with commas,
// no spaces and a closing newline. Inputs gather around the places where the output changes
// length, where runs of single digits are broken, and where long arrays cross blocks.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

std::string bodyOf(const states_t& states) {
    std::string out;
    corvane::appendSwitchStateBody(out, states);
    return out;
}

TEST(SwitchStateBody, ExactForm) {
    struct row {
        states_t states;
        std::string body;
    };
    const std::vector<row> rows = {
        {{}, "[]\n"},
        {{0, 0, 0}, "[0,0,0]\n"},
        {{7}, "[7]\n"},
        {{-1, 2, -30, 400, 0}, "[-1,2,-30,400,0]\n"},
        {{int64Max, int64Min}, "[9223372036854775807,-9223372036854775808]\n"},
        {{10, -10, 1000000}, "[10,-10,1000000]\n"},
    };
    for (const row& r : rows) EXPECT_EQ(bodyOf(r.states), r.body);
}

TEST(SwitchStateBody, EveryWidthIsItsDecimalText) {
    // The loop below reaches only 10^18 + 1 and its negative, so the extremes are added by hand.
    // int64Min could not come from negation, as its positive counterpart does not fit.
    states_t states = {int64Max, int64Min, int64Min + 1};
    for (std::int64_t power = 1;; power *= 10) {
        // The digit count changes between power - 1 and power: 99 has two digits, 100 and 101 have
        // three.
        for (const std::int64_t value : {power - 1, power, power + 1}) {
            states.push_back(value);
            states.push_back(-value);
        }
        // Tested before the multiplication, which would overflow after 10^18.
        if (power > int64Max / 10) break;
    }
    std::string expected = "[";
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i > 0) expected += ',';
        expected += std::to_string(states[i]);
    }
    EXPECT_EQ(bodyOf(states), expected + "]\n");
}

TEST(SwitchStateBody, AppendsAfterWhatTheBufferHolds) {
    // Text already in the buffer must survive, as the function appends and does not replace.
    std::string out = "kept:";
    corvane::appendSwitchStateBody(out, states_t{1, -2});
    EXPECT_EQ(out, "kept:[1,-2]\n");
}

TEST(SwitchStateBody, RunsOfSingleDigitsBrokenAnywhere) {
    // Single digits go out four at a time: runs of every length, broken by the nearest values
    // that are not single digits, at every position of a group and across the internal blocks.
    auto reference = [](const states_t& states) {
        std::string text = "[";
        for (std::size_t i = 0; i < states.size(); ++i) {
            if (i > 0) text += ',';
            text += std::to_string(states[i]);
        }
        return text + "]\n";
    };
    // The shortest value with two digits, the negative nearest to zero, and the longest text of
    // all at 20 characters.
    for (const std::int64_t breaker : {std::int64_t{10}, std::int64_t{-1}, int64Min}) {
        for (std::size_t run = 0; run <= 9; ++run) {
            // The last position equals run, which puts the breaker after all the digits.
            for (std::size_t at = 0; at <= run; ++at) {
                states_t states;
                for (std::size_t i = 0; i < run; ++i)
                    states.push_back(static_cast<std::int64_t>(9 - i));
                states.insert(states.begin() + static_cast<std::ptrdiff_t>(at), breaker);
                EXPECT_EQ(bodyOf(states), reference(states)) << "run " << run << " at " << at;
            }
        }
        // 10007 is 4 * 2501 + 3, so three values are left over after the last full group of four.
        states_t longRun(10007);
        for (std::size_t i = 0; i < longRun.size(); ++i)
            longRun[i] = static_cast<std::int64_t>(i % 10);
        // 1001 leaves 1 when divided by 4, so the breakers at 3, 1004, 2005 and 3006 fall on each
        // of the four positions in a group.
        for (std::size_t i = 3; i < longRun.size(); i += 1001) longRun[i] = breaker;
        EXPECT_EQ(bodyOf(longRun), reference(longRun)) << "breaker " << breaker;
    }
}

TEST(SwitchStateBody, LargeArraysReadBackExactly) {
    // Long enough to cross many internal blocks, with values of every width.
    std::mt19937_64 random(7);
    states_t states(100000);
    for (std::size_t i = 0; i < states.size(); ++i) {
        // A shift of 0 keeps all 64 bits and a shift of 63 leaves 0 or -1, so every width occurs
        // with both signs. The fixed seed gives the same values on every run.
        const int shift = static_cast<int>(i % 64);
        states[i] = static_cast<std::int64_t>(random()) >> shift;
    }
    states[500] = int64Min;
    states[501] = int64Max;
    states[502] = 0;
    const std::string body = bodyOf(states);
    ASSERT_EQ(body.back(), '\n');
    EXPECT_EQ(body.find(' '), std::string::npos);

    corvane::switch_state_reader reader = corvane::makeSwitchStateReader(states.size());
    // The whole body goes in as one chunk, so the reader must be done after a single call.
    ASSERT_EQ(corvane::readSwitchStateChunk(reader, body).status, corvane::read_status::done);
    EXPECT_EQ(reader.error(), "");
    ASSERT_EQ(reader.elements().size(), states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        // ASSERT stops at the first difference, which avoids up to 100000 messages.
        ASSERT_EQ(reader.elements()[i], states[i]) << "position " << i;
    }
}

}  // namespace
