// The per-hook handler: the key check with its log lines and 404, then dispatch by method.
#include "service/hooks/webhook_handler.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/bank_decided.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/run_task.hpp"

namespace {

using corvane::testing::captured_log;

using corvane::answer_head;
using corvane::answer_value;
using corvane::body_chunk;
using corvane::body_source;
using corvane::request;
using corvane::webhook;

// What the handler left in its answer for the connection.
struct recorded_answer {
    int sends = 0;  // 1 when the handler wrote an answer
    answer_head head;
    std::string body;
};

// The one log line's message, after checking it is exactly one line with a date header.
std::string logMessage(const std::string& log) {
    // A silent handler yields an empty message, which is what rows expecting no line compare with.
    if (log.empty()) return "";
    EXPECT_GE(log.size(), 21u);
    // The first newline must also be the last character, which rules out both a second line and an
    // unfinished one.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    const std::string header = log.substr(0, 20);
    for (std::size_t i = 0; i < header.size(); ++i) {
        // In this pattern a '0' stands for any digit, and the slashes, colons and spaces stand for
        // themselves.
        const char shape = std::string_view("0000/00/00 00:00:00 ")[i];
        if (shape == '0') {
            EXPECT_TRUE(header[i] >= '0' && header[i] <= '9') << log;
        } else {
            EXPECT_EQ(header[i], shape) << log;
        }
    }
    // Drops the 20 header characters and the final newline: a line of 51 characters leaves a
    // message of 30, the length of `noKey`.
    return log.substr(20, log.size() - 21);
}

webhook lampHook() {
    webhook hook;
    hook.Name = "lamp";
    hook.Path = "lamp";
    // The plus sign is deliberate: a query decodes a bare "+" to a space, so only "%2B" can spell
    // this key. That lets the rows tell decoded from raw comparison.
    hook.SecretKey = "s3cret+";
    hook.PeekKey = "l00k";
    hook.NumSwitches = 3;
    hook.MomentarySwitches = {1};
    return hook;
}

// The handler of lampHook, its states set to {5, 7, -2}.
corvane::webhook_handler lampHandler(webhook hook = lampHook()) {
    // A new bank starts with all switches at 0, so the states are stored before the handler is
    // handed out. Copies of the handler share this bank.
    corvane::webhook_handler handler = corvane::makeWebhookHandler(std::move(hook));
    const std::optional<std::int64_t> states[] = {5, 7, -2};
    EXPECT_FALSE(corvane::testing::storeDecided(*handler.bank, states));
    return handler;
}

struct outcome {
    recorded_answer answer;
    std::string log;
    int bodyReads = 0;
    std::vector<std::int64_t> states;
};

// Runs the handler for one request to its end on an io_context.
outcome handle(const corvane::webhook_handler& handler, std::string_view method,
               std::string_view rawQuery, std::string_view body) {
    outcome result;
    // Capturing starts before the handler runs, so that its log lines land here.
    captured_log log;

    std::string_view remaining = body;
    body_source source;
    // Hands over the whole body on the first call and an empty chunk on later ones, and counts the
    // calls so that rows can tell whether the handler touched the body. The lambda refers to
    // locals of this function, which is fine because runTask returns only once the handler has
    // finished.
    source.next = [&]() -> boost::asio::awaitable<body_chunk> {
        ++result.bodyReads;
        body_chunk chunk{{}, remaining, true};
        remaining = {};
        co_return chunk;
    };
    request req{method, "/lamp", rawQuery, &source, {}, {}, {}, nullptr};
    answer_value answer;

    // Blocks until the handler is done, and rethrows here whatever it threw.
    corvane::testing::runTask(handler(answer, req));
    result.answer.sends = answer.written ? 1 : 0;
    result.answer.head = answer.head;
    result.answer.body = corvane::testing::answerText(answer);

    // Delivered: a GET's take is gone for good.
    corvane::settleAnswer(answer, {});
    // Log and states are read after settling, so a line logged while settling, or a value given
    // back by it, would show up in the row's checks.
    result.log = log.text();
    handler.bank->copyValues(result.states);
    return result;
}

// The two messages separate a request with no usable `key` parameter from one whose key doesn't
// match. The client sees the same 404 for both; only the log differs.
constexpr std::string_view noKey = "No key found for webhook: lamp";
constexpr std::string_view badKey = "Failed to authenticate request for webhook: lamp";

struct row {
    std::string_view method;
    std::string_view rawQuery;
    std::string_view body;
    std::string_view logged;  // the message of the one log line; empty: no line
    unsigned status;          // 0: the handler writes nothing
    std::string_view answerBody;
    std::vector<std::int64_t> states;  // after the request, from {5, 7, -2}
    bool readsBody;
};

void expectRow(const row& r) {
    // Each row gets a handler and bank of its own, so a take or store in one row can't affect the
    // next.
    const corvane::webhook_handler handler = lampHandler();
    const outcome got = handle(handler, r.method, r.rawQuery, r.body);
    SCOPED_TRACE(std::string(r.method) + " ?" + std::string(r.rawQuery));

    EXPECT_EQ(logMessage(got.log), r.logged);
    // Searches for fragments rather than whole keys: "s3cret" without its plus sign also catches a
    // key logged in its encoded form, "s3cret%2B". "wrong" is the bad key that the rows send.
    EXPECT_EQ(got.log.find("s3cret"), std::string::npos) << "a key was logged";
    EXPECT_EQ(got.log.find("wrong"), std::string::npos) << "a key was logged";
    EXPECT_EQ(got.log.find("l00k"), std::string::npos) << "a key was logged";
    // When the handler writes nothing, the head and body have no expected value and aren't
    // compared.
    if (r.status == 0) {
        EXPECT_EQ(got.answer.sends, 0);
    } else {
        EXPECT_EQ(got.answer.sends, 1);
        EXPECT_EQ(got.answer.head.status, r.status);
        EXPECT_EQ(got.answer.body, r.answerBody);
    }
    if (r.status == 404) {
        EXPECT_EQ(got.answer.head.contentType, "text/plain; charset=utf-8");
        EXPECT_TRUE(got.answer.head.noSniff);
    }
    EXPECT_EQ(got.states, r.states);
    // Checks only whether the body was read, not in how many calls.
    EXPECT_EQ(got.bodyReads > 0, r.readsBody);
}

const std::vector<std::int64_t> unchanged = {5, 7, -2};
constexpr std::string_view notFound = "404 page not found\n";

// The parameter name is case-sensitive, so `Key` and `KEY` don't count. A pair with a broken
// escape, such as "%zz" or the cut-off "%2", is treated as absent, not as a wrong key. The POST
// and PUT rows show that the key is checked before the method matters: nothing is read or stored.
TEST(WebhookHandler, MissingKeyIsLoggedAndAnswered404) {
    for (const row& r : std::vector<row>{
             {"GET", "", "", noKey, 404, notFound, unchanged, false},
             {"GET", "x=1&y=2", "", noKey, 404, notFound, unchanged, false},
             {"GET", "Key=s3cret%2B&KEY=s3cret%2B", "", noKey, 404, notFound, unchanged, false},
             {"GET", "key=%zz", "", noKey, 404, notFound, unchanged, false},
             {"GET", "key=s3cret%2", "", noKey, 404, notFound, unchanged, false},
             {"POST", "", "[1,2,3]", noKey, 404, notFound, unchanged, false},
             {"PUT", "other=1", "", noKey, 404, notFound, unchanged, false},
         })
        expectRow(r);
}

// A `key` without a value is present, so it counts as a wrong key, not a missing one. When the
// parameter is repeated only the first counts: "key=wrong&key=s3cret%2B" fails although the second
// is right. The other rows try a key one character short, one too long and one in the wrong case,
// since the match must be exact.
TEST(WebhookHandler, EmptyOrWrongKeyIsLoggedAndAnswered404) {
    for (const row& r : std::vector<row>{
             {"GET", "key", "", badKey, 404, notFound, unchanged, false},
             {"GET", "key=", "", badKey, 404, notFound, unchanged, false},
             {"GET", "key=&key=s3cret%2B", "", badKey, 404, notFound, unchanged, false},
             {"GET", "key=wrong", "", badKey, 404, notFound, unchanged, false},
             {"GET", "key=wrong&key=s3cret%2B", "", badKey, 404, notFound, unchanged, false},
             // "+" is a space, so the plain plus sign of the secret does not match.
             {"GET", "key=s3cret+", "", badKey, 404, notFound, unchanged, false},
             {"GET", "key=s3cret", "", badKey, 404, notFound, unchanged, false},
             {"GET", "key=s3cret%2Bs", "", badKey, 404, notFound, unchanged, false},
             {"GET", "key=S3CRET%2B", "", badKey, 404, notFound, unchanged, false},
             {"POST", "key=wrong", "[9,9,9]", badKey, 404, notFound, unchanged, false},
             {"HEAD", "key=wrong", "", badKey, 404, notFound, unchanged, false},
         })
        expectRow(r);
}

// The first `key` decides here too, so a wrong one after the right one does no harm. A semicolon
// separates pairs as "&" does, hex digits may be lower case, and names are decoded as well: "%6B"
// is "k". The POST of [1,-4] is shorter than the bank, so switch 2 keeps its -2. Methods are
// compared by exact case, so "get" and "post" fall through to the branch that does nothing.
TEST(WebhookHandler, RightKeyDispatchesByExactMethod) {
    for (const row& r : std::vector<row>{
             // GET: the states, then the momentary switch 1 falls back to 0.
             {"GET", "key=s3cret%2B", "", "", 200, "[5,7,-2]\n", {5, 0, -2}, false},
             {"GET", "key=s3cret%2B&key=wrong", "", "", 200, "[5,7,-2]\n", {5, 0, -2}, false},
             {"GET", "a=1;key=s3cret%2b", "", "", 200, "[5,7,-2]\n", {5, 0, -2}, false},
             {"GET", "%6Bey=s3cret%2B", "", "", 200, "[5,7,-2]\n", {5, 0, -2}, false},
             // POST: the body is stored and nothing is written.
             {"POST", "key=s3cret%2B", "[1,2,3]", "", 0, "", {1, 2, 3}, true},
             {"POST", "key=s3cret%2B", "[1,-4]", "", 0, "", {1, -4, -2}, true},
             // Any other method: nothing written, nothing read, nothing changed.
             // HEAD: the empty 200, tagged, and nothing taken.
             {"HEAD", "key=s3cret%2B", "", "", 200, "", unchanged, false},
             {"PUT", "key=s3cret%2B", "[1,2,3]", "", 0, "", unchanged, false},
             {"DELETE", "key=s3cret%2B", "", "", 0, "", unchanged, false},
             {"OPTIONS", "key=s3cret%2B", "", "", 0, "", unchanged, false},
             {"get", "key=s3cret%2B", "", "", 0, "", unchanged, false},
             {"post", "key=s3cret%2B", "[1,2,3]", "", 0, "", unchanged, false},
         })
        expectRow(r);
}

// This refusal is a 403, not a 404, because the key itself is valid and just doesn't permit
// writing.
constexpr std::string_view readOnly = "Refused a write with the read-only key for webhook: lamp";

// The peek key is matched as strictly as the secret one: "l00" and "l00kk" both fail, and a wrong
// first key isn't rescued by a right second. Only POST gets the 403; a PUT does nothing, just as
// it does with the secret key.
TEST(WebhookHandler, PeekKeyReadsWithoutTakingAndWritesNothing) {
    for (const row& r : std::vector<row>{
             // The same body as the secret key's GET, and the momentary 7 stays.
             {"GET", "key=l00k", "", "", 200, "[5,7,-2]\n", unchanged, false},
             {"GET", "key=wrong&key=l00k", "", badKey, 404, notFound, unchanged, false},
             {"GET", "key=l00", "", badKey, 404, notFound, unchanged, false},
             {"GET", "key=l00kk", "", badKey, 404, notFound, unchanged, false},
             {"HEAD", "key=l00k", "", "", 200, "", unchanged, false},
             // A write with it is refused before its body is read.
             {"POST", "key=l00k", "[1,2,3]", readOnly, 403, "403 read-only key\n", unchanged,
              false},
             {"PUT", "key=l00k", "[1,2,3]", "", 0, "", unchanged, false},
         })
        expectRow(r);
    // A peek leaves the value for the secret key's GET, which takes it.
    const corvane::webhook_handler handler = lampHandler();
    // These four requests share one handler, so their order matters. Two peeks leave the 7 in
    // place, the secret key's GET reports and takes it, and the last peek finds 0. The 7 stays
    // gone because handle() settles each answer as delivered.
    EXPECT_EQ(handle(handler, "GET", "key=l00k", "").answer.body, "[5,7,-2]\n");
    EXPECT_EQ(handle(handler, "GET", "key=l00k", "").answer.body, "[5,7,-2]\n");
    EXPECT_EQ(handle(handler, "GET", "key=s3cret%2B", "").answer.body, "[5,7,-2]\n");
    EXPECT_EQ(handle(handler, "GET", "key=l00k", "").answer.body, "[5,0,-2]\n");
}

// With no peek key configured, an empty `key` parameter equals the empty setting, and must still
// be refused. The secret key stays set, so a pass here could come only from the empty peek key.
// "key=%20" decodes to a single space.
TEST(WebhookHandler, EmptyPeekKeyNeverPasses) {
    webhook hook = lampHook();
    hook.PeekKey = "";
    const corvane::webhook_handler handler = corvane::makeWebhookHandler(hook);
    for (std::string_view query : {"key", "key=", "key=%20"}) {
        const outcome got = handle(handler, "GET", query, "");
        EXPECT_EQ(logMessage(got.log), badKey) << query;
        EXPECT_EQ(got.answer.head.status, 404u) << query;
    }
}

// The 1 is a valid element, but the text as a whole is not JSON, so nothing is stored and switch 0
// keeps its 5.
TEST(WebhookHandler, UnreadablePostBodyGoesThroughTheWritePath) {
    const corvane::webhook_handler handler = lampHandler();
    const outcome got = handle(handler, "POST", "key=s3cret%2B", "[1,x]");
    // `rfind` with position 0 tests for a prefix, so the parser's own wording after it isn't
    // pinned down.
    EXPECT_EQ(logMessage(got.log).rfind("Failed to parse json for 'lamp': ", 0), 0u) << got.log;
    EXPECT_EQ(got.answer.head.status, 400u);
    EXPECT_EQ(got.answer.body, "Failed to parse json\n");
    EXPECT_EQ(got.states, unchanged);
}

// The counterpart for the secret key, with the peek key left at its usual value. The states are
// compared too, as a wrongly accepted GET would take the momentary 7.
TEST(WebhookHandler, EmptySecretKeyNeverPasses) {
    webhook hook = lampHook();
    hook.SecretKey = "";
    const corvane::webhook_handler handler = lampHandler(hook);
    for (std::string_view query : {"key", "key=", "key=&key=", "key=%20"}) {
        const outcome got = handle(handler, "GET", query, "");
        EXPECT_EQ(logMessage(got.log), badKey) << query;
        EXPECT_EQ(got.answer.head.status, 404u) << query;
        EXPECT_EQ(got.answer.body, notFound) << query;
        EXPECT_EQ(got.states, unchanged) << query;
    }
}

TEST(WebhookHandler, HoldsACopyOfTheDefinitionAndSharesItsBank) {
    webhook hook = lampHook();
    const corvane::webhook_handler handler = lampHandler(hook);
    // Changes the caller's hook after the handler was made; the handler's own copy must keep the
    // old name and key.
    hook.Name = "renamed";
    hook.SecretKey = "other";
    EXPECT_EQ(handler.hook.Name, "lamp");
    EXPECT_EQ(handler.hook.SecretKey, "s3cret+");

    // A copy of the handler shares its bank; another handler of the same hook has its own.
    const corvane::webhook_handler copy = handler;
    // Built from the changed hook, but with the same path and switch count. Its bank is separate
    // all the same, and since no states are ever stored in it, it stays at zeros.
    const corvane::webhook_handler other = corvane::makeWebhookHandler(hook);
    // The old key still works, because the copy carries the definition from before the change.
    const outcome got = handle(copy, "POST", "key=s3cret%2B", "[8,8,8]");
    EXPECT_EQ(got.answer.sends, 0);
    std::vector<std::int64_t> states;
    // The write went through `copy` and is read back through `handler`, which shows that both use
    // one bank.
    handler.bank->copyValues(states);
    EXPECT_EQ(states, (std::vector<std::int64_t>{8, 8, 8}));
    other.bank->copyValues(states);
    EXPECT_EQ(states, (std::vector<std::int64_t>{0, 0, 0}));
}

}  // namespace
