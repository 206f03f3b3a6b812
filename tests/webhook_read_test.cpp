// The read path: the exact switch state body, the momentary reset, failed writes and the lock.
#include "service/webhook_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/corvane-server/log.hpp"
#include "service/switch_state_reader.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::captured_log;

using states_t = std::vector<std::int64_t>;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

corvane::webhook makeHook(states_t states, std::vector<std::int64_t> momentary) {
    corvane::webhook hook;
    hook.Name = "lamps";
    hook.Path = "lamps";
    hook.SecretKey = "secret";
    hook.NumSwitches = static_cast<std::int64_t>(states.size());
    hook.MomentarySwitches = std::move(momentary);
    hook.SwitchStates = std::make_shared<corvane::switch_states>();
    hook.SwitchStates->values = std::move(states);
    return hook;
}

// An answer writer that records what it is handed, or fails with the given error.
struct recording_answer {
    struct sent {
        corvane::answer_head head;
        std::string body;
    };
    std::vector<sent> sends;
    std::error_code failWith;
    std::function<void()> duringSend;
    corvane::answer_writer writer;

    recording_answer() {
        writer.send = [this](const corvane::answer_head& head, std::string_view body) {
            sends.push_back({head, std::string(body)});
            if (duringSend) duringSend();
            return failWith;
        };
    }
};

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
    states_t states = {int64Max, int64Min, int64Min + 1};
    for (std::int64_t power = 1;; power *= 10) {
        for (const std::int64_t value : {power - 1, power, power + 1}) {
            states.push_back(value);
            states.push_back(-value);
        }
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
    for (const std::int64_t breaker : {std::int64_t{10}, std::int64_t{-1}, int64Min}) {
        for (std::size_t run = 0; run <= 9; ++run) {
            for (std::size_t at = 0; at <= run; ++at) {
                states_t states;
                for (std::size_t i = 0; i < run; ++i)
                    states.push_back(static_cast<std::int64_t>(9 - i));
                states.insert(states.begin() + static_cast<std::ptrdiff_t>(at), breaker);
                EXPECT_EQ(bodyOf(states), reference(states)) << "run " << run << " at " << at;
            }
        }
        states_t longRun(10007);
        for (std::size_t i = 0; i < longRun.size(); ++i)
            longRun[i] = static_cast<std::int64_t>(i % 10);
        for (std::size_t i = 3; i < longRun.size(); i += 1001) longRun[i] = breaker;
        EXPECT_EQ(bodyOf(longRun), reference(longRun)) << "breaker " << breaker;
    }
}

TEST(SwitchStateBody, LargeArraysReadBackExactly) {
    // Long enough to cross many internal blocks, with values of every width.
    std::mt19937_64 random(7);
    states_t states(100000);
    for (std::size_t i = 0; i < states.size(); ++i) {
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
    ASSERT_EQ(corvane::readSwitchStateChunk(reader, body).status, corvane::read_status::done);
    EXPECT_EQ(reader.error, "");
    ASSERT_EQ(reader.elements.size(), states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        ASSERT_EQ(reader.elements[i], states[i]) << "position " << i;
    }
}

TEST(WebhookRead, AnswersTheBodyAsPlainTextWithoutNoSniff) {
    for (const states_t& states : {states_t{}, states_t{0, 0, 0}, states_t{-5, int64Min}}) {
        const corvane::webhook hook = makeHook(states, {});
        recording_answer answer;
        corvane::webhookRead(hook, answer.writer, corvane::request{});
        ASSERT_EQ(answer.sends.size(), 1u);
        EXPECT_EQ(answer.sends[0].head.status, 200u);
        EXPECT_EQ(answer.sends[0].head.contentType, "text/plain; charset=utf-8");
        EXPECT_FALSE(answer.sends[0].head.noSniff);
        EXPECT_EQ(answer.sends[0].body, bodyOf(states));
    }
}

TEST(WebhookRead, MomentarySwitchesReportOnceThenReadZero) {
    struct row {
        states_t states;
        std::vector<std::int64_t> momentary;
        states_t afterFirstRead;
    };
    const std::vector<row> rows = {
        {{5, 5, 5}, {}, {5, 5, 5}},          {{5, 5, 5}, {1}, {5, 0, 5}},
        {{5, -6, 7}, {0, 2, 0}, {0, -6, 0}}, {{5, 6, 7}, {2, 1, 0}, {0, 0, 0}},
        {{0, 0, 0}, {1}, {0, 0, 0}},
    };
    for (const row& r : rows) {
        const corvane::webhook hook = makeHook(r.states, r.momentary);
        recording_answer answer;
        corvane::webhookRead(hook, answer.writer, corvane::request{});
        corvane::webhookRead(hook, answer.writer, corvane::request{});
        ASSERT_EQ(answer.sends.size(), 2u);
        EXPECT_EQ(answer.sends[0].body, bodyOf(r.states));
        EXPECT_EQ(answer.sends[1].body, bodyOf(r.afterFirstRead));
        EXPECT_EQ(hook.SwitchStates->values, r.afterFirstRead);
    }
}

TEST(WebhookRead, AFailedWriteLogsAndResetsNothing) {
    captured_log log;
    const corvane::webhook hook = makeHook({5, 6, 7}, {0, 2});
    recording_answer answer;
    answer.failWith = std::make_error_code(std::errc::broken_pipe);
    corvane::webhookRead(hook, answer.writer, corvane::request{});

    EXPECT_EQ(hook.SwitchStates->values, (states_t{5, 6, 7}));
    ASSERT_EQ(answer.sends.size(), 1u);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Failed to send response: " + answer.failWith.message()});

    // The next read that goes through reports the same values, then resets.
    answer.failWith = {};
    corvane::webhookRead(hook, answer.writer, corvane::request{});
    EXPECT_EQ(answer.sends.back().body, "[5,6,7]\n");
    EXPECT_EQ(hook.SwitchStates->values, (states_t{0, 6, 0}));
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST(WebhookRead, AMomentaryIndexOutsideTheArrayFailsAfterResettingTheOnesBefore) {
    struct row {
        std::vector<std::int64_t> momentary;
        states_t after;
    };
    const std::vector<row> rows = {
        {{0, 3, 1}, {0, 2, 3}},
        {{2, -1, 0}, {1, 2, 0}},
        {{int64Max}, {1, 2, 3}},
        {{int64Min, 0}, {1, 2, 3}},
    };
    for (const row& r : rows) {
        const corvane::webhook hook = makeHook({1, 2, 3}, r.momentary);
        recording_answer answer;
        EXPECT_THROW(corvane::webhookRead(hook, answer.writer, corvane::request{}),
                     std::out_of_range);
        EXPECT_EQ(answer.sends.size(), 1u);
        EXPECT_EQ(hook.SwitchStates->values, r.after);
        // The lock was released on the way out.
        EXPECT_TRUE(hook.SwitchStates->lock.try_lock());
        hook.SwitchStates->lock.unlock();
    }
}

TEST(WebhookRead, TheBodyAndTheResetAreOneLockedSpan) {
    const corvane::webhook hook = makeHook({5, 6}, {0});
    recording_answer answer;
    bool lockFreeDuringSend = true;
    std::int64_t seenByOtherRequest = -1;
    std::thread otherRequest;
    answer.duringSend = [&] {
        std::thread probe([&] {
            lockFreeDuringSend = hook.SwitchStates->lock.try_lock();
            if (lockFreeDuringSend) hook.SwitchStates->lock.unlock();
        });
        probe.join();
        // Waits for the lock, so it sees the states only once the whole span is over.
        otherRequest = std::thread([&] {
            std::lock_guard<std::mutex> guard(hook.SwitchStates->lock);
            seenByOtherRequest = hook.SwitchStates->values[0];
        });
    };
    corvane::webhookRead(hook, answer.writer, corvane::request{});
    otherRequest.join();
    EXPECT_FALSE(lockFreeDuringSend);
    EXPECT_EQ(seenByOtherRequest, 0);
    EXPECT_EQ(answer.sends.at(0).body, "[5,6]\n");
}

}  // namespace
