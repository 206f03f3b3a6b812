// The write path: what each body stores, the answers and log lines, streamed and failed reads.
#include "service/hooks/webhook_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "service/hooks/webhook_read.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/bank_decided.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/webhook_read_decided.hpp"

namespace {

using corvane::testing::captured_log;

using states_t = std::vector<std::int64_t>;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

using bank_ptr = std::shared_ptr<corvane::switch_bank>;

// The bank of a hook "lamps" with switch 0 momentary, holding these states.
// (A hook without switches has none momentary.)
bank_ptr makeBank(const states_t& states, std::vector<std::int64_t> momentary = {0}) {
    if (states.empty()) momentary.clear();
    bank_ptr bank = corvane::switch_bank::make("lamps", states.size(), std::move(momentary));
    const std::vector<std::optional<std::int64_t>> elements(states.begin(), states.end());
    EXPECT_FALSE(corvane::testing::storeDecided(*bank, elements));
    return bank;
}

states_t valuesOf(const corvane::switch_bank& bank) {
    states_t values;
    bank.copyValues(values);
    return values;
}

// One piece the fake body hands out.
struct piece {
    std::string data;
    bool end = false;
    std::error_code error;
    bool arrived = false;  // handed out by the body's `ready` when it is the next piece
};

// What one POST did.
struct post_outcome {
    struct sent {
        corvane::answer_head head;
        std::string body;
    };
    std::vector<sent> sends;
    std::vector<std::string> log;
    std::size_t reads = 0;  // pieces asked for
};

// Runs webhookWrite on an io_context with a body that yields the pieces in order.
post_outcome post(const bank_ptr& bank, const std::vector<piece>& pieces) {
    captured_log log;
    post_outcome outcome;
    corvane::body_source source;
    source.next = [&]() -> boost::asio::awaitable<corvane::body_chunk> {
        if (outcome.reads >= pieces.size()) {
            ADD_FAILURE() << "read past the last piece";
            co_return corvane::body_chunk{{}, {}, true};
        }
        const piece& p = pieces[outcome.reads++];
        co_return corvane::body_chunk{p.error, p.data, p.end};
    };
    source.ready = [&]() -> std::optional<corvane::body_chunk> {
        if (outcome.reads >= pieces.size() || !pieces[outcome.reads].arrived) return std::nullopt;
        const piece& p = pieces[outcome.reads++];
        return corvane::body_chunk{p.error, p.data, p.end};
    };
    corvane::answer_value answer;
    corvane::request req;
    req.method = "POST";
    req.body = &source;

    corvane::testing::runTask(corvane::webhookWrite(*bank, "lamps", answer, req));
    if (answer.written) outcome.sends.push_back({answer.head, answer.body});
    outcome.log = log.messages();
    return outcome;
}

std::vector<piece> whole(const std::string& body) {
    return {{body, true, {}}};
}

std::vector<piece> bytewise(const std::string& body) {
    std::vector<piece> pieces;
    for (char c : body) pieces.push_back({std::string(1, c), false, {}});
    pieces.push_back({"", true, {}});
    return pieces;
}

void expectBadRequest(const post_outcome& outcome, const std::string& errorPart) {
    ASSERT_EQ(outcome.sends.size(), 1u);
    EXPECT_EQ(outcome.sends[0].head.status, 400u);
    EXPECT_EQ(outcome.sends[0].head.contentType, "text/plain; charset=utf-8");
    EXPECT_TRUE(outcome.sends[0].head.noSniff);
    EXPECT_EQ(outcome.sends[0].body, "Failed to parse json\n");
    ASSERT_EQ(outcome.log.size(), 1u);
    const std::string prefix = "Failed to parse json for 'lamps': ";
    EXPECT_EQ(outcome.log[0].substr(0, prefix.size()), prefix);
    EXPECT_NE(outcome.log[0].find(errorPart, prefix.size()), std::string::npos) << outcome.log[0];
}

struct write_case {
    std::string body;
    states_t before;
    states_t after;
    std::string errorPart;  // empty: a 200 answer with nothing written and no log line
};

const std::vector<write_case> writeCases = {
    // Arrays of integers, by position.
    {"[1,2,3]", {7, 7, 7}, {1, 2, 3}, ""},
    {"[1,2]", {7, 7, 7}, {1, 2, 7}, ""},
    {"[1,2,3,4,5]", {7, 7, 7}, {1, 2, 3}, ""},
    {"[1,null,3]", {7, 7, 7}, {1, 7, 3}, ""},
    {"[]", {7, 7, 7}, {7, 7, 7}, ""},
    {"null", {7, 7, 7}, {7, 7, 7}, ""},
    {" \n[-1, -0 ,\t9223372036854775807]\r\n", {7, 7, 7}, {-1, 0, int64Max}, ""},
    {"[1,2,3] trailing {\"not\": json", {7, 7, 7}, {1, 2, 3}, ""},
    {"[4][5]", {7, 7, 7}, {4, 7, 7}, ""},
    {"[1,2]", {}, {}, ""},
    // Refused elements: the others are stored all the same.
    {"[1,2,3,4,\"x\"]", {7, 7, 7}, {1, 2, 3}, "position 4"},
    {"[1,2.0,3]", {7, 7, 7}, {1, 7, 3}, "position 1: found the number 2.0, expected an integer"},
    {"[1,2e0,3]", {7, 7, 7}, {1, 7, 3}, "position 1"},
    {"[9223372036854775807,9223372036854775808,-0]",
     {7, 7, 7},
     {int64Max, 7, 0},
     "position 1: the integer 9223372036854775808 is outside the signed 64-bit range"},
    {"[1,[2,3],4]", {7, 7, 7}, {1, 7, 4}, "position 1: found an array"},
    {"[{\"a\":1},true,false]", {7, 7, 7}, {7, 7, 7}, "position 0: found an object"},
    {"[\"a\",2,\"b\"]", {7, 7, 7}, {7, 2, 7}, "position 0: found a string"},
    {"[1,\"x\"]", {}, {}, "position 1"},
    // First values other than an array or null.
    {"5", {7, 7, 7}, {7, 7, 7}, "the body is a number"},
    {"\"s\"", {7, 7, 7}, {7, 7, 7}, "the body is a string"},
    {"true", {7, 7, 7}, {7, 7, 7}, "the body is a boolean"},
    {"false", {7, 7, 7}, {7, 7, 7}, "the body is a boolean"},
    {"{\"0\":1}", {7, 7, 7}, {7, 7, 7}, "the body is an object"},
    // No well-formed first value: nothing is stored, not even leading elements.
    {"", {7, 7, 7}, {7, 7, 7}, "the body holds no JSON value"},
    {"  \n \n", {7, 7, 7}, {7, 7, 7}, "the body holds no JSON value"},
    {"[1,2", {7, 7, 7}, {7, 7, 7}, "the body ended at byte 4"},
    {"[1,2,]", {7, 7, 7}, {7, 7, 7}, "syntax error at byte 5"},
    {"[1,\"x\",3", {7, 7, 7}, {7, 7, 7}, "the body ended"},
    {"\xEF\xBB\xBF[1,2,3]", {7, 7, 7}, {7, 7, 7}, "syntax error at byte 0"},
    {"[1 2 3]", {7, 7, 7}, {7, 7, 7}, "syntax error at byte 3"},
};

void checkCase(const write_case& c, const std::vector<piece>& pieces) {
    const bank_ptr hook = makeBank(c.before);
    const post_outcome outcome = post(hook, pieces);
    EXPECT_EQ(valuesOf(*hook), c.after);
    if (c.errorPart.empty()) {
        EXPECT_TRUE(outcome.sends.empty());
        EXPECT_TRUE(outcome.log.empty());
    } else {
        expectBadRequest(outcome, c.errorPart);
    }
}

TEST(WebhookWrite, BodiesInOnePiece) {
    for (const write_case& c : writeCases) {
        SCOPED_TRACE("body: " + c.body);
        checkCase(c, whole(c.body));
    }
}

TEST(WebhookWrite, BodiesByteByByte) {
    for (const write_case& c : writeCases) {
        SCOPED_TRACE("body: " + c.body);
        checkCase(c, bytewise(c.body));
    }
}

// The body split in two at every byte offset, the first part (and in turn the second) already
// arrived: each read the same as the body in one streamed piece.
TEST(WebhookWrite, ArrivedPiecesAreReadAsStreamedOnes) {
    for (const write_case& c : writeCases) {
        for (std::size_t at = 0; at <= c.body.size(); ++at) {
            for (const bool restArrived : {false, true}) {
                SCOPED_TRACE("body: " + c.body + ", split at " + std::to_string(at) +
                             (restArrived ? ", all arrived" : ", the rest streamed"));
                checkCase(c, {{c.body.substr(0, at), false, {}, true},
                              {c.body.substr(at), true, {}, restArrived}});
            }
        }
    }
}

TEST(WebhookWrite, ArrivedAndStreamedPiecesTakeTurns) {
    // Arrived pieces after a streamed one are read too, and nothing past the first value.
    const bank_ptr hook = makeBank({7, 7, 7});
    const post_outcome outcome = post(hook, {{"[4", false, {}, true},
                                             {",", false, {}, false},
                                             {"5,", false, {}, true},
                                             {"6] x", false, {}, true},
                                             {"never", true, {}, true}});
    EXPECT_EQ(outcome.reads, 4u);
    EXPECT_EQ(valuesOf(*hook), (states_t{4, 5, 6}));
    EXPECT_TRUE(outcome.sends.empty());

    // A framing fault found in the bytes already read fails the body like a failed read.
    const std::error_code bad = std::make_error_code(std::errc::bad_message);
    const post_outcome failed = post(hook, {{"[1,2,", false, {}, true}, {"", false, bad, true}});
    EXPECT_EQ(valuesOf(*hook), (states_t{4, 5, 6}));
    expectBadRequest(failed, "reading the body failed: " + bad.message());
}

TEST(WebhookWrite, NothingAfterTheFirstValueIsAskedFor) {
    // The last piece would fail the test if it were asked for.
    const bank_ptr hook = makeBank({7, 7, 7});
    const post_outcome outcome =
        post(hook, {{"[1,", false, {}}, {"2] more", false, {}}, {"never", true, {}}});
    EXPECT_EQ(outcome.reads, 2u);
    EXPECT_EQ(valuesOf(*hook), (states_t{1, 2, 7}));
    EXPECT_TRUE(outcome.sends.empty());
}

TEST(WebhookWrite, AFailedReadStoresNothing) {
    const std::error_code reset = std::make_error_code(std::errc::connection_reset);
    const bank_ptr hook = makeBank({7, 7, 7});
    const post_outcome outcome = post(hook, {{"[1,2,", false, {}}, {"", false, reset}});
    EXPECT_EQ(valuesOf(*hook), (states_t{7, 7, 7}));
    expectBadRequest(outcome, "reading the body failed: " + reset.message());

    // A read that fails after the value is complete is never made.
    const post_outcome complete = post(hook, {{"[1,2,3]", false, {}}, {"", false, reset}});
    EXPECT_EQ(complete.reads, 1u);
    EXPECT_EQ(valuesOf(*hook), (states_t{1, 2, 3}));
    EXPECT_TRUE(complete.sends.empty());
}

TEST(WebhookWrite, AnEndThatComesWithTheLastData) {
    const bank_ptr hook = makeBank({7, 7});
    const post_outcome number = post(hook, {{"[3,", false, {}}, {"4]", true, {}}});
    EXPECT_EQ(valuesOf(*hook), (states_t{3, 4}));
    EXPECT_TRUE(number.sends.empty());
    // A bare number is only complete at the end of the body.
    const post_outcome bare = post(hook, {{"1", false, {}}, {"2", false, {}}, {"", true, {}}});
    EXPECT_EQ(bare.reads, 3u);
    expectBadRequest(bare, "the body is a number");
}

TEST(WebhookWrite, StoringAndReadingNeverInterleave) {
    // Every POST writes one value to every switch, so any body a GET sees must be uniform.
    constexpr std::size_t switches = 2000;
    const bank_ptr hook = makeBank(states_t(switches, 0), {});
    std::atomic<bool> writersDone = false;

    std::thread writer([&] {
        boost::asio::io_context context;
        std::vector<std::string> texts;
        for (int v = 1; v <= 200; ++v) {
            std::string body = "[";
            for (std::size_t i = 0; i < switches; ++i) {
                if (i > 0) body += ',';
                body += std::to_string(v);
            }
            texts.push_back(body + "]");
        }
        for (const std::string& text : texts) {
            corvane::body_source source;
            source.next = [&]() -> boost::asio::awaitable<corvane::body_chunk> {
                co_return corvane::body_chunk{{}, text, true};
            };
            corvane::answer_value answer;
            corvane::request req;
            req.body = &source;
            boost::asio::co_spawn(context, corvane::webhookWrite(*hook, "lamps", answer, req),
                                  boost::asio::detached);
            context.run();
            context.restart();
        }
        writersDone = true;
    });

    std::size_t torn = 0, reads = 0;
    while (!writersDone || reads < 50) {
        corvane::answer_value answer;
        corvane::testing::webhookReadDecided(*hook, "lamps", answer);
        const std::string seen = corvane::testing::answerText(answer);
        ++reads;
        const std::string first = seen.substr(1, seen.find_first_of(",]") - 1);
        std::string uniform = "[";
        for (std::size_t i = 0; i < switches; ++i) {
            if (i > 0) uniform += ',';
            uniform += first;
        }
        if (seen != uniform + "]\n") ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
    EXPECT_EQ(valuesOf(*hook), states_t(switches, 200));
}

}  // namespace
