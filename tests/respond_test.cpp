// The answers to route decisions, the server's own errors, and whether a connection goes on.
#include "service/http/answer/respond.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/answer_text.hpp"
#include "tests/support/bank_decided.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/run_task.hpp"

namespace {

using corvane::answer_value;
using corvane::connection_header;
using corvane::request_framing;
using corvane::route_decision;
using corvane::route_kind;

// The router of these tests: one hook "lamp" with key "k" and two switches, the first momentary.
const corvane::router& testRouter() {
    // Built at the first call and then shared by the tests of this file, bank included. A test
    // that takes the momentary value therefore changes what later reads see.
    static const corvane::router routes = [] {
        corvane::router r;
        corvane::webhook hook;
        hook.Name = "lamp";
        hook.Path = "lamp";
        hook.SecretKey = "k";
        hook.NumSwitches = 2;
        // Index 0: the switch that holds 4 goes back to 0 once its value has been taken, while the
        // one that holds 2 keeps it.
        hook.MomentarySwitches = {0};
        corvane::webhook_handler handler = corvane::makeWebhookHandler(hook);
        const std::optional<std::int64_t> states[] = {4, 2};
        // The states are stored before the handler is moved into the router, because the bank is
        // reached through the handler. A true result would mean that storing failed.
        EXPECT_FALSE(corvane::testing::storeDecided(*handler.bank, states));
        corvane::registerPattern(r, "/lamp", std::move(handler));
        return r;
    }();
    return routes;
}

// An answer, with copies of its Location and body: the head's Location and a redirect's body
// point into the decision, gone by now.
struct responded {
    answer_value answer;
    std::string location;
    std::string body;
};

// Dispatches and responds as the connection does, with no body.
responded respondTo(std::string_view method, std::string_view target, bool http10 = false) {
    corvane::testing::captured_log log;  // key checks log
    // Kept in a local until the function ends, since both the answer and the request's query may
    // refer to it.
    const route_decision decision = corvane::dispatch(testRouter(), method, target);
    corvane::request req{method, target, decision.query, nullptr, {}, {}, {}, nullptr};
    responded out;
    // A handler is a coroutine and is run to its end here. The other decisions are answered by a
    // plain call, so in both cases the answer is complete before it is copied.
    if (decision.kind == route_kind::handler) {
        corvane::testing::runTask((*decision.handler)(out.answer, req));
    } else {
        corvane::respondWithoutHandler(decision, req, http10, out.answer);
    }
    if (out.answer.redirect) out.location = corvane::locationText(*out.answer.redirect);
    out.body = corvane::testing::answerText(out.answer);
    // Cleared last: the location and the body above are made through this pointer, and after the
    // return it would point to a decision that no longer exists.
    out.answer.redirect = nullptr;
    return out;
}

// Only GET and HEAD get a 301 with an HTML body. Method names are compared with their case, so
// "get" is treated as another method and gets a bare 308. A redirect keeps the query as it came,
// key included.
TEST(Respond, EachDecisionGetsItsAnswer) {
    const std::string moved = corvane::redirectBody("/lamp?key=k");
    const struct {
        const char* method;
        const char* target;
        // Matters for the target "*" with GET: the same 400 asks for a close on HTTP/1.1 but not
        // on 1.0.
        bool http10;
        unsigned status;
        std::string_view contentType;
        bool noSniff;
        std::string location;
        std::string body;
        // What the answer itself asks for. Whether the connection really goes on also depends on
        // the request, which connectionAfter weighs.
        bool closes;
    } cases[] = {
        {"GET", "/nowhere", false, 404, "text/plain; charset=utf-8", true, "",
         "404 page not found\n", false},
        {"GET", "//lamp?key=k", false, 301, "text/html; charset=utf-8", false, "/lamp?key=k", moved,
         false},
        // HEAD carries GET's body length; the connection leaves the body out.
        {"HEAD", "//lamp?key=k", false, 301, "text/html; charset=utf-8", false, "/lamp?key=k",
         moved, false},
        // Other methods: 308, so that a client that follows it keeps its method and body.
        {"POST", "//lamp?key=k", false, 308, "", false, "/lamp?key=k", "", false},
        {"PUT", "/./lamp?key=k", false, 308, "", false, "/lamp?key=k", "", false},
        {"DELETE", "//lamp", false, 308, "", false, "/lamp", "", false},
        {"get", "//lamp", false, 308, "", false, "/lamp", "", false},
        {"OPTIONS", "*", false, 200, "", false, "", "", false},
        {"GET", "*", false, 400, "", false, "", "", true},
        {"GET", "*", true, 400, "", false, "", "", false},
        {"GET", "/bad%zz", false, 400, "text/plain; charset=utf-8", true, "", "400 Bad Request\n",
         true},
        {"GET", "/lamp?key=wrong", false, 404, "text/plain; charset=utf-8", true, "",
         "404 page not found\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto [answer, location, body] = respondTo(c.method, c.target, c.http10);
        EXPECT_EQ(location, c.location);
        EXPECT_TRUE(answer.written);
        EXPECT_EQ(answer.head.status, c.status);
        EXPECT_EQ(answer.head.contentType, c.contentType);
        EXPECT_EQ(answer.head.noSniff, c.noSniff);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(answer.close, c.closes);
        // No row reads the switches with the right key, so no answer may claim a read or carry a
        // take.
        EXPECT_FALSE(answer.read);
        EXPECT_FALSE(answer.take);
    }
}

// Compares addresses, not texts: the answer points at the decision's location without copying it,
// so a decision must live until its answer has been sent. The path is cleaned, but the %41 in the
// query stays undecoded.
TEST(Respond, TheRedirectLocationIsTheDecisionsOwn) {
    const route_decision decision = corvane::dispatch(testRouter(), "GET", "/./lamp?key=k&a=%41");
    ASSERT_EQ(decision.kind, route_kind::redirect);
    corvane::request req{"GET", "/./lamp?key=k&a=%41", {}, nullptr, {}, {}, {}, nullptr};
    answer_value answer;
    corvane::respondWithoutHandler(decision, req, false, answer);
    ASSERT_EQ(answer.redirect, &decision.location);
    EXPECT_EQ(corvane::locationText(*answer.redirect), "/lamp?key=k&a=%41");
}

// Reading alone does not use up the momentary value. The answer carries the take, and settling it
// with an empty second argument makes it final: the first read gives [4,2], the next one [0,2].
TEST(Respond, AHandlerDecisionRunsTheHooksHandler) {
    responded get = respondTo("GET", "/lamp?key=k");
    EXPECT_EQ(get.answer.head.status, 200u);
    EXPECT_EQ(get.body, "[4,2]\n");
    EXPECT_TRUE(get.answer.read);
    EXPECT_TRUE(get.answer.take) << "a read answer carries its take to the send";
    // Must come between the two reads, as the second expects the momentary switch to be back at 0.
    corvane::settleAnswer(get.answer, {});
    EXPECT_EQ(respondTo("GET", "/lamp?key=k").body, "[0,2]\n");
    // Other methods: nothing written, so the connection sends its empty 200.
    EXPECT_FALSE(respondTo("PUT", "/lamp?key=k").answer.written);
}

// These errors answer a request that could not be read or accepted, so what follows on the
// connection can't be relied on and each of them asks for a close. The body is the status line's
// number and reason with a newline.
TEST(Respond, TheServersOwnErrorsClose) {
    const struct {
        unsigned status;
        const char* body;
    } cases[] = {{400, "400 Bad Request\n"},
                 {417, "417 Expectation Failed\n"},
                 {431, "431 Request Header Fields Too Large\n"},
                 {501, "501 Not Implemented\n"}};
    for (const auto& c : cases) {
        answer_value answer;
        corvane::writeOwnError(answer, c.status);
        EXPECT_EQ(answer.head.status, c.status);
        EXPECT_EQ(answer.head.contentType, "text/plain; charset=utf-8");
        EXPECT_TRUE(answer.head.noSniff);
        EXPECT_EQ(corvane::testing::answerText(answer), c.body);
        EXPECT_TRUE(answer.close);
    }
}

// The framing values are, in order: the request allows the connection to stay, it is HTTP/1.0, its
// body has been read, the client still waits for 100 Continue, and the body's length if it is
// known. A close wanted by either side wins over the rest.
TEST(Respond, WhetherTheConnectionGoesOn) {
    constexpr auto none = connection_header::none;
    // Said aloud only to HTTP/1.0 clients, whose default is to close. For HTTP/1.1 staying open is
    // the default, so no header is needed.
    constexpr auto keepAlive = connection_header::keep_alive;
    constexpr auto close = connection_header::close;
    const struct {
        const char* name;
        request_framing framing;
        bool answerCloses;
        // The drain limit is inclusive: an unread body of exactly drainLimit bytes keeps the
        // connection, one byte more closes it. The length stops mattering once the body has been
        // read, and an unread chunked body, whose length is unknown, does not close it up front.
        connection_header expected;
    } cases[] = {
        {"HTTP/1.1 keep-alive", {true, false, true, false, {}}, false, none},
        {"HTTP/1.0 keep-alive", {true, true, true, false, {}}, false, keepAlive},
        {"the request closes", {false, false, true, false, {}}, false, close},
        {"the answer closes", {true, true, true, false, {}}, true, close},
        {"waiting for 100 Continue", {true, false, false, true, 10}, false, close},
        {"a body within the drain limit",
         {true, false, false, false, corvane::drainLimit},
         false,
         none},
        {"a body past the drain limit",
         {true, false, false, false, corvane::drainLimit + 1},
         false,
         close},
        {"a chunked body left unread", {true, false, false, false, {}}, false, none},
        {"a long body already read",
         {true, false, true, false, corvane::drainLimit + 1},
         false,
         none},
    };
    for (const auto& c : cases) {
        answer_value answer;
        // The rest of the answer stays at its defaults, so the result depends on the framing and
        // this flag alone.
        answer.close = c.answerCloses;
        EXPECT_EQ(corvane::connectionAfter(c.framing, answer), c.expected) << c.name;
    }
}

}  // namespace
