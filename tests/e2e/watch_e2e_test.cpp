// The built server watched without polling and read without consuming: the peek key, entity
// tags and 304s, long polls held until a change, and the metrics and health port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/stress_support.hpp"
#include "tests/support/clock_second.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::awaitSecondAfter;

using corvane::testing::getRequest;
using corvane::testing::http_answer;
using corvane::testing::http_client;
using corvane::testing::postRequest;
using corvane::testing::roundTrip;
using corvane::testing::running_server;

// Switch 0 of bell is momentary: a GET with the secret key reports its value once and leaves 0
// behind. The plain hook has no momentary switch, so reading it changes nothing and its tag and
// time stay put until a POST.
const std::string definitions = R"(- name: bell
  path: bell
  secret_key: bell-secret
  peek_key: bell-peek
  num_switches: 3
  momentary_switches: [0]
- name: plain
  path: plain
  secret_key: plain-secret
  num_switches: 2
)";

// A missing answer fails the test but does not stop it: the caller gets an empty answer, whose
// status and body then fail its own checks. Pass answersHead for a HEAD request, whose answer has
// no body whatever its headers say.
http_answer ask(int port, const std::string& request, bool answersHead = false) {
    auto answer = roundTrip(port, request, answersHead);
    EXPECT_TRUE(answer.has_value()) << request;
    return answer.value_or(http_answer{});
}

// The fields must be empty or whole header lines that each end in \r\n, because what follows them
// is just the blank line that ends the request. Without its own \r\n a field would use up that
// line end, and the server would go on waiting for more headers.
std::string conditionalGet(const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + fields + "\r\n";
}

// A missing header gives an empty string, so two answers without tags would compare equal; a test
// that relies on equality has to check first that the tag is not empty.
std::string tagOf(const http_answer& answer) {
    return answer.header("ETag").value_or("");
}

// The server's metrics text, or empty.
std::string scrape(int metricsPort) {
    auto answer = roundTrip(metricsPort, getRequest("/metrics"));
    return answer && answer->status == 200 ? answer->body : std::string();
}

// The value of an unlabelled series in the metrics text; -1 when it is missing.
long long seriesValue(const std::string& text, const std::string& name) {
    // The newline before the name and the space after it keep the search from matching inside a
    // longer name, in a comment line or at a series with labels, where a brace follows the name.
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    // The 2 skips the newline and the space: for "\nabc 7" the number starts at + 3 + 2. Reading
    // stops at the first character that is no digit, so the text after it does no harm.
    return std::stoll(text.substr(at + name.size() + 2));
}

// Waits until that many requests are held: the metrics port's gauge.
bool waitForWaiters(int metricsPort, long long count) {
    // Sending a request returns before the server has read it, so a test that wants a change to
    // wake a held request must wait here before it makes the change.
    return corvane::testing::waitForMetricsSeries(metricsPort, "corvane_waiting_long_polls", count);
}

// The server is declared before metricsPort because members are initialised in that order and the
// port is read from the running server.
struct watched_server {
    running_server server;
    int metricsPort = server.metricsPort;
    explicit watched_server(const std::string& text, corvane::testing::environment env = {})
        : server(text, std::move(env), corvane::testing::with_metrics::yes) {}
};

TEST(PeekKeyEndToEnd, ReadsWithoutTakingAndRefusesWrites) {
    running_server server(definitions);
    ASSERT_EQ(ask(server.port, postRequest("/bell?key=bell-secret", "[4,5,6]")).status, 200);
    // Repeated on purpose: if a peek took the momentary 4, the second round would read [0,5,6].
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask(server.port, getRequest("/bell?key=bell-peek")).body, "[4,5,6]\n");
    // The refused values differ from the stored ones in every switch, so the reads below would
    // show it if any part of the write had gone through.
    const http_answer refused = ask(server.port, postRequest("/bell?key=bell-peek", "[9,9,9]"));
    EXPECT_EQ(refused.rawWithoutDate(),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 18\r\n\r\n"
              "403 read-only key\n");
    // The secret key's GET still gets the momentary value, once.
    EXPECT_EQ(ask(server.port, getRequest("/bell?key=bell-secret")).body, "[4,5,6]\n");
    // After the take the momentary switch is back at 0, while 5 and 6 stay because their switches
    // are not momentary.
    EXPECT_EQ(ask(server.port, getRequest("/bell?key=bell-peek")).body, "[0,5,6]\n");
    // A hook without a peek key, and a wrong one, look like a path without a hook.
    EXPECT_EQ(ask(server.port, getRequest("/plain?key=bell-peek")).status, 404);
    // The wrong key is the right one less its last letter, which catches a comparison that stops
    // at the end of the shorter string.
    EXPECT_EQ(ask(server.port, getRequest("/bell?key=bell-pee")).status, 404);
    // The line may reach the log after the answer reaches the client, so it is awaited; only then
    // does the absence of both keys from the log mean something.
    ASSERT_TRUE(server.waitForLog("Refused a write with the read-only key for webhook: bell"));
    const std::string log = server.log();
    EXPECT_EQ(log.find("bell-peek"), std::string::npos) << log;
    EXPECT_EQ(log.find("bell-secret"), std::string::npos) << log;
}

// The same text is given as both keys, and the process must end by itself with status 2. The
// message has to name the hook, so that it can be found in the configuration, without repeating
// the key.
TEST(PeekKeyEndToEnd, APeekKeyEqualToTheSecretKeyStopsStartUpNamingTheHookOnly) {
    corvane::testing::temp_dir dir;
    const auto file = dir.write(
        "webhooks.yaml", "- {name: door, path: d, secret_key: same-k3y, peek_key: same-k3y}\n");
    const corvane::testing::exit_result ended = corvane::testing::runToExit(
        {{"WEBHOOK_CONFIG_FILE", file.string()}, {"PORT", "0"}}, std::chrono::seconds(30));
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 2);
    EXPECT_NE(ended.err.find("Invalid peek_key for webhook 'door': it equals the secret_key"),
              std::string::npos)
        << ended.err;
    EXPECT_EQ(ended.err.find("same-k3y"), std::string::npos) << ended.err;
}

TEST(ConditionalEndToEnd, TagsFollowChangesAnd304TakesNothing) {
    running_server server(definitions);
    const http_answer first = ask(server.port, getRequest("/plain?key=plain-secret"));
    const std::string tag = tagOf(first);
    ASSERT_FALSE(tag.empty());
    // Nothing changed between the two reads, so the tag must be the same.
    EXPECT_EQ(tagOf(ask(server.port, getRequest("/plain?key=plain-secret"))), tag);

    // Each form has to match: the plain tag, the weak form, a list with another tag first, the
    // star, and the header given twice. The last \r\n is added in the loop, so the one inside the
    // fifth entry separates its two header lines.
    for (const std::string& field : std::vector<std::string>{
             "If-None-Match: " + tag, "If-None-Match: W/" + tag, "If-None-Match: \"x\", " + tag,
             "If-None-Match: *", "If-None-Match: \"x\"\r\nIf-None-Match: " + tag}) {
        const http_answer same =
            ask(server.port, conditionalGet("/plain?key=plain-secret", field + "\r\n"));
        // Comparing the whole answer shows that a 304 repeats the tag and time of the first read
        // and carries no content headers and no body.
        EXPECT_EQ(same.rawWithoutDate(),
                  "HTTP/1.1 304 Not Modified\r\nETag: " + tag + "\r\nLast-Modified: " +
                      first.header("Last-Modified").value_or("") + "\r\n\r\n")
            << field;
    }
    // One value for two switches sets the first and leaves the second as it was, hence [1,0]
    // below.
    ASSERT_EQ(ask(server.port, postRequest("/plain?key=plain-secret", "[1]")).status, 200);
    const http_answer changed = ask(
        server.port, conditionalGet("/plain?key=plain-secret", "If-None-Match: " + tag + "\r\n"));
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "[1,0]\n");
    EXPECT_NE(tagOf(changed), tag);
}

TEST(ConditionalEndToEnd, AMomentaryValueIsNeverAnswered304WithTheSecretKey) {
    running_server server(definitions);
    ASSERT_EQ(ask(server.port, postRequest("/bell?key=bell-secret", "[7]")).status, 200);
    // The peek key's tag names the states holding the 7; the peek key may be told "unchanged".
    const std::string tag = tagOf(ask(server.port, getRequest("/bell?key=bell-peek")));
    const std::string field = "If-None-Match: " + tag + "\r\n";
    EXPECT_EQ(ask(server.port, conditionalGet("/bell?key=bell-peek", field)).status, 304);
    // A HEAD takes nothing, so even with the secret key it may be told that nothing changed while
    // the 7 is still waiting.
    const http_answer head = ask(
        server.port, "HEAD /bell?key=bell-secret HTTP/1.1\r\nHost: t\r\n" + field + "\r\n", true);
    EXPECT_EQ(head.status, 304);
    // The secret key with the same tag gets the value, which is then taken.
    const http_answer taken = ask(server.port, conditionalGet("/bell?key=bell-secret", field));
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.body, "[7,0,0]\n");
    // The tag names the states the answer reports, not those left after the take. The client
    // therefore holds an outdated tag after a take, and its next conditional read gets the zeros
    // with a new tag.
    EXPECT_EQ(tagOf(taken), tag);
    const http_answer after = ask(server.port, conditionalGet("/bell?key=bell-secret", field));
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "[0,0,0]\n");
    // With switch 0 at 0 there is nothing to take, so the secret key can now get a 304 as well.
    const std::string now = "If-None-Match: " + tagOf(after) + "\r\n";
    EXPECT_EQ(ask(server.port, conditionalGet("/bell?key=bell-secret", now)).status, 304);
}

// Nothing is written in this test, so both servers report the same zeros. A tag made from the
// values alone would repeat here, and a client that kept it over a restart could be told
// "unchanged" by a different run.
TEST(ConditionalEndToEnd, TagsDoNotRepeatAcrossRestartsWithOrWithoutDurableStates) {
    corvane::testing::temp_dir states;
    for (const bool durable : {false, true}) {
        corvane::testing::environment env;
        if (durable) env["WEBHOOK_STATE_DIR"] = (states.path / "s").string();
        std::string before;
        {
            // The inner scope ends the first server before the second one starts on the same
            // directory.
            running_server server(definitions, env);
            before = tagOf(ask(server.port, getRequest("/plain?key=plain-secret")));
        }
        running_server again(definitions, env);
        const http_answer answer =
            ask(again.port,
                conditionalGet("/plain?key=plain-secret", "If-None-Match: " + before + "\r\n"));
        EXPECT_EQ(answer.status, 200) << durable;
        EXPECT_NE(tagOf(answer), before) << durable;
    }
}

// The moment an IMF-fixdate names, read here without the server's code; -1 when it is none.
std::time_t httpDate(const std::string& text) {
    // The structure is zeroed because strptime sets just the fields it reads. The check for the
    // end of the text refuses anything after GMT, and timegm reads the parts as UTC where mktime
    // would apply the local time zone.
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return end != nullptr && *end == '\0' ? timegm(&parts) : -1;
}

// The reverse of httpDate. The text has 29 characters and a closing null, so 40 bytes are enough.
std::string httpDateText(std::time_t moment) {
    std::tm parts{};
    gmtime_r(&moment, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// An answer without the header, or with one that is no such date, gives -1, which fails every
// lower bound the tests put on it.
std::time_t lastModified(const http_answer& answer) {
    return httpDate(answer.header("Last-Modified").value_or(""));
}

TEST(ConditionalEndToEnd, LastModifiedIsTheTimeOfTheLastStoreTakeOrGiveBack) {
    // The clock is read before and after start-up, so the time the server reports can be held
    // between two bounds instead of being matched exactly.
    const std::time_t beforeStart = std::time(nullptr);
    watched_server watched(definitions);
    const int port = watched.server.port;
    const std::time_t started = std::time(nullptr);
    const std::string peek = "/bell?key=bell-peek";
    const http_answer first = ask(port, getRequest(peek));
    // In memory, the start of the service until the first change.
    EXPECT_GE(lastModified(first), beforeStart);
    EXPECT_LE(lastModified(first), started);
    EXPECT_EQ(lastModified(ask(port, "HEAD " + peek + " HTTP/1.1\r\nHost: t\r\n\r\n", true)),
              lastModified(first));

    // These dates count whole seconds. Without the wait the store could fall in the same second as
    // the start, and a server that kept reporting its start time would still pass.
    awaitSecondAfter(lastModified(first));
    const std::time_t beforeStore = std::time(nullptr);
    ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[5]")).status, 200);
    const http_answer stored = ask(port, getRequest(peek));
    EXPECT_GE(lastModified(stored), beforeStore);
    EXPECT_LE(lastModified(stored), std::time(nullptr));
    const std::string storedAt = stored.header("Last-Modified").value_or("");
    ASSERT_NE(storedAt, "");

    // If-Modified-Since, honoured only without If-None-Match.
    const struct {
        // The cases all read with the peek key, so a 200 leaves the 5 in place and each case meets
        // the same states, whatever its order. A date that cannot be read, or one given twice, is
        // ignored and gives 200; If-None-Match, when present, decides alone, so a 1970 date beside
        // a matching tag still gives 304.
        const char* name;
        std::string fields;
        int status;
    } conditions[] = {
        {"the time itself", "If-Modified-Since: " + storedAt + "\r\n", 304},
        {"a later time", "If-Modified-Since: " + httpDateText(lastModified(stored) + 60) + "\r\n",
         304},
        {"four digits in the obsolete form",
         "If-Modified-Since: Friday, 01-Jan-2100 00:00:00 GMT\r\n", 200},
        {"the obsolete form", "If-Modified-Since: Friday, 01-Jan-77 00:00:00 GMT\r\n", 304},
        {"asctime's form", "If-Modified-Since: Fri Jan  1 00:00:00 2100\r\n", 304},
        {"a second before", "If-Modified-Since: " + httpDateText(lastModified(stored) - 1) + "\r\n",
         200},
        {"no date", "If-Modified-Since: yesterday\r\n", 200},
        {"two dates",
         "If-Modified-Since: " + storedAt + "\r\nIf-Modified-Since: " + storedAt + "\r\n", 200},
        {"with a tag that does not match",
         "If-Modified-Since: " + storedAt + "\r\nIf-None-Match: \"other\"\r\n", 200},
        {"with the tag that matches",
         "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\nIf-None-Match: " + tagOf(stored) +
             "\r\n",
         304},
    };
    for (const auto& condition : conditions) {
        const http_answer answer = ask(port, conditionalGet(peek, condition.fields));
        EXPECT_EQ(answer.status, condition.status) << condition.name;
        // The time and tag are due on the 200s as well as on the 304s.
        EXPECT_EQ(answer.header("Last-Modified"), storedAt) << condition.name;
        EXPECT_EQ(tagOf(answer), tagOf(stored)) << condition.name;
        if (condition.status == 304) {
            EXPECT_EQ(answer.body, "") << condition.name;
        }
    }
    // Never a 304 for a read that would take a value: it answers the 5 and takes it.
    awaitSecondAfter(lastModified(stored));
    // The wait above puts the take in a later second than the store, so the lower bound on the
    // next peek's time cannot be met by the time of the store.
    const std::time_t beforeTake = std::time(nullptr);
    const http_answer take = ask(
        port, conditionalGet("/bell?key=bell-secret", "If-Modified-Since: " + storedAt + "\r\n"));
    EXPECT_EQ(take.status, 200);
    EXPECT_EQ(take.body, "[5,0,0]\n");
    EXPECT_EQ(take.header("Last-Modified"), storedAt) << "the time of the states it reports";
    const http_answer taken = ask(port, getRequest(peek));
    EXPECT_GE(lastModified(taken), beforeTake);
    EXPECT_LE(lastModified(taken), std::time(nullptr));
    // A peek takes nothing and changes no time.
    EXPECT_EQ(ask(port, getRequest(peek)).header("Last-Modified"), taken.header("Last-Modified"));

    // A wait may be asked for with If-Modified-Since alone.
    http_client held(port);
    // The date sent is the current one, so there is nothing new to report and the request is held.
    ASSERT_TRUE(held.send(
        conditionalGet(peek, "If-Modified-Since: " + taken.header("Last-Modified").value_or("") +
                                 "\r\nPrefer: wait=60\r\n")));
    ASSERT_TRUE(waitForWaiters(watched.metricsPort, 1));
    // The null leaves switch 0 alone and the 7 goes to switch 1, giving [0,7,0]. This store may
    // fall in the same second as the take, and the held request is still expected to get a 200.
    ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[null,7]")).status, 200);
    const auto woken = held.readAnswer();
    ASSERT_TRUE(woken);
    EXPECT_EQ(woken->status, 200);
    EXPECT_EQ(woken->body, "[0,7,0]\n");
    EXPECT_EQ(woken->header("Preference-Applied"), "wait=60");
}

// The same steps run with states in memory and on disk. On disk both the values and the time of
// their change come back; in memory the zeros and the new start time take their place.
TEST(ConditionalEndToEnd, LastModifiedSurvivesRestartsOnlyWithDurableStates) {
    for (const bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "states on disk" : "states in memory");
        corvane::testing::temp_dir states;
        corvane::testing::environment env;
        if (durable) env["WEBHOOK_STATE_DIR"] = (states.path / "s").string();
        std::time_t changed = 0;
        {
            running_server server(definitions, env);
            ASSERT_EQ(ask(server.port, postRequest("/plain?key=plain-secret", "[1,2]")).status,
                      200);
            changed = lastModified(ask(server.port, getRequest("/plain?key=plain-secret")));
            // A missing date would be -1 and make the later comparisons meaningless, so the test
            // stops here.
            ASSERT_GT(changed, 0);
        }
        // Puts the restart in a later second than the change; otherwise the old time and the new
        // start time could be equal and the two cases could not be told apart.
        awaitSecondAfter(changed);
        const std::time_t beforeRestart = std::time(nullptr);
        running_server again(definitions, env);
        const http_answer answer = ask(again.port, getRequest("/plain?key=plain-secret"));
        EXPECT_EQ(answer.body, durable ? "[1,2]\n" : "[0,0]\n");
        if (durable) {
            EXPECT_EQ(lastModified(answer), changed);
        } else {
            EXPECT_GE(lastModified(answer), beforeRestart);
        }
        // A hook that never changed has the start time either way.
        EXPECT_GE(lastModified(ask(again.port, getRequest("/bell?key=bell-peek"))), beforeRestart);
    }
}

TEST(LongPollEndToEnd, AWaitingGetIsAnsweredByTheNextChange) {
    watched_server watched(definitions);
    const int port = watched.server.port;
    const std::string tag = tagOf(ask(port, getRequest("/bell?key=bell-peek")));
    http_client peeker(port), taker(port);
    // The wait stands second in the list and in capitals, so the server must search the whole list
    // and ignore case. The answers name it as wait=120.
    const std::string fields = "If-None-Match: " + tag + "\r\nPrefer: respond-async, WAIT=120\r\n";
    ASSERT_TRUE(peeker.send(conditionalGet("/bell?key=bell-peek", fields)));
    ASSERT_TRUE(taker.send(conditionalGet("/bell?key=bell-secret", fields)));
    // Both must be held before the store, or a request that came late would be answered as an
    // ordinary read of changed states.
    ASSERT_TRUE(waitForWaiters(watched.metricsPort, 2));
    ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[3,2,1]")).status, 200);
    for (http_client* client : {&peeker, &taker}) {
        const auto answer = client->readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        // Each answers as a GET then would: the peek sees the 3 unless the take came first.
        if (client == &taker) {
            // This client is the one reader with the secret key at this point, so the 3 must be in
            // its answer. The peek may be answered before or after that take and see 3 or 0.
            EXPECT_EQ(answer->body, "[3,2,1]\n");
        } else {
            EXPECT_TRUE(answer->body == "[3,2,1]\n" || answer->body == "[0,2,1]\n") << answer->body;
        }
        EXPECT_EQ(answer->header("Preference-Applied"), "wait=120");
        EXPECT_NE(tagOf(*answer), tag);
    }
    // The secret key's waiter took the 3; the peek key's took nothing.
    EXPECT_EQ(ask(port, getRequest("/bell?key=bell-secret")).body, "[0,2,1]\n");
    // Answered requests must leave the gauge, which is how the server's count of held requests is
    // shown to return to zero.
    EXPECT_TRUE(waitForWaiters(watched.metricsPort, 0));
}

TEST(LongPollEndToEnd, TimeIsUpWith304AndAClientThatLeavesTakesNothing) {
    watched_server watched(definitions);
    const int port = watched.server.port;
    const http_answer plain = ask(port, getRequest("/plain?key=plain-secret"));
    const std::string tag = tagOf(plain);
    http_client waiting(port);
    ASSERT_TRUE(waiting.send(conditionalGet("/plain?key=plain-secret",
                                            "If-None-Match: " + tag + "\r\nPrefer: wait=1\r\n")));
    const auto timedOut = waiting.readAnswer();
    ASSERT_TRUE(timedOut);
    // The answer when time is up is an ordinary 304 with the applied wait added.
    EXPECT_EQ(timedOut->rawWithoutDate(),
              "HTTP/1.1 304 Not Modified\r\nETag: " + tag +
                  "\r\nLast-Modified: " + plain.header("Last-Modified").value_or("") +
                  "\r\nPreference-Applied: wait=1\r\n\r\n");
    // Still usable after the 304.
    ASSERT_TRUE(waiting.send(getRequest("/plain?key=plain-secret")));
    EXPECT_EQ(waiting.readAnswer().value_or(http_answer{}).body, "[0,0]\n");

    // Clients that go away while held, with an orderly end or a reset.
    ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[0]")).status, 200);
    // The tag is read with the peek key so that getting it takes nothing.
    const std::string bellTag = tagOf(ask(port, getRequest("/bell?key=bell-peek")));
    {
        http_client leaves(port), resets(port);
        // Held with the secret key on purpose: a request that was still waiting at the next store
        // would take the momentary value.
        const std::string held = conditionalGet(
            "/bell?key=bell-secret", "If-None-Match: " + bellTag + "\r\nPrefer: wait=300\r\n");
        ASSERT_TRUE(leaves.send(held));
        ASSERT_TRUE(resets.send(held));
        ASSERT_TRUE(waitForWaiters(watched.metricsPort, 2));
        leaves.shutdownSending();
        resets.reset();
        // Both departures must be noticed before the 8 is stored. The GET that follows then gets
        // the 8, which shows that no request of a departed client took it.
        ASSERT_TRUE(waitForWaiters(watched.metricsPort, 0));
    }
    ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[8]")).status, 200);
    EXPECT_EQ(ask(port, getRequest("/bell?key=bell-secret")).body, "[8,0,0]\n");
    EXPECT_EQ(corvane::testing::settledLog(watched.server, "/plain", "plain"), "");
}

TEST(LongPollEndToEnd, NoWaitWithoutAMatchingTagAndWaitZeroIsAPlainConditionalGet) {
    watched_server watched(definitions);
    const int port = watched.server.port;
    // The tag does not match, so there is already something to report: the answer comes at once
    // and does not claim that a wait was applied.
    const http_answer stale = ask(
        port,
        conditionalGet("/plain?key=plain-secret", "If-None-Match: \"old\"\r\nPrefer: wait=60\r\n"));
    EXPECT_EQ(stale.status, 200);
    EXPECT_FALSE(stale.header("Preference-Applied").has_value());
    // This time the tag is current, but a wait of 0 holds nothing and gives the plain 304.
    const http_answer zero =
        ask(port, conditionalGet("/plain?key=plain-secret",
                                 "If-None-Match: " + tagOf(stale) + "\r\nPrefer: wait=0\r\n"));
    EXPECT_EQ(zero.status, 304);
    // Without If-None-Match a wait is not asked for at all.
    EXPECT_EQ(ask(port, conditionalGet("/plain?key=plain-secret", "Prefer: wait=60\r\n")).status,
              200);
}

// Many waiters with the secret key, plain readers and writers racing on a momentary hook:
// every value written is reported by exactly one answer once the writes stop.
TEST(LongPollEndToEnd, ManyWaitersAndRacingWritersReportEachMomentaryValueOnce) {
    watched_server watched(definitions);
    const int port = watched.server.port;
    constexpr int waiters = 64, plainReaders = 4, writers = 4, writes = 100;
    // Tells the readers when to finish. It is cleared after the last writer has ended.
    std::atomic<bool> writing{true};
    // Guards both the reported values and the problems, which every reader and writer thread may
    // add to.
    std::mutex seenLock;
    // A multiset keeps repeats: a value that two answers reported counts 2 here, where a set would
    // hide it.
    std::multiset<std::int64_t> reported;
    std::vector<std::string> problems;
    // Parsing is done before the lock is taken to keep the lock short. A 304 has no body to judge,
    // so it is let go before the checks, and a 0 in switch 0 means that there was no value to
    // report.
    const auto note = [&](const http_answer& answer) {
        const auto values = corvane::testing::parseStateBody(answer.body);
        std::lock_guard guard(seenLock);
        if (answer.status == 304) return;
        if (answer.status != 200 || !values || values->size() != 3) {
            problems.push_back("bad answer " + answer.raw);
            return;
        }
        if ((*values)[0] != 0) reported.insert((*values)[0]);
    };
    const auto readLoop = [&](bool wait) {
        http_client client(port);
        // This tag matches nothing, so the first request of a waiter is answered at once and
        // brings a real tag.
        std::string tag = "\"none\"";
        // Goes on past the writes' end until a read finds nothing left.
        for (bool last = false; !last;) {
            // The flag is read before the request is sent, so the last request of each reader
            // starts after every write has been answered. Read afterwards, it could end the loop
            // on an answer older than the last write.
            last = !writing.load();
            // The last request carries no condition, so it gets the states themselves and not a
            // 304. The wait of 2 seconds bounds how long a held reader takes to notice that the
            // writes have stopped.
            const std::string fields =
                wait && !last ? "If-None-Match: " + tag + "\r\nPrefer: wait=2\r\n" : "";
            if (!client.send(conditionalGet("/bell?key=bell-secret", fields))) {
                std::lock_guard guard(seenLock);
                problems.push_back("send failed");
                return;
            }
            const auto answer = client.readAnswer();
            if (!answer) {
                std::lock_guard guard(seenLock);
                problems.push_back("no answer");
                return;
            }
            note(*answer);
            // After a take this is the tag from before it, so the next request does not match and
            // returns at once with a fresh one.
            tag = answer->header("ETag").value_or(tag);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) threads.emplace_back(readLoop, true);
    for (int i = 0; i < plainReaders; ++i) threads.emplace_back(readLoop, false);
    std::vector<std::thread> writerThreads;
    for (int w = 0; w < writers; ++w) {
        // The writer number is captured by value because the loop changes it while the threads
        // run.
        writerThreads.emplace_back([&, w] {
            http_client client(port);
            for (int i = 1; i <= writes; ++i) {
                // Makes each value unique: the seventh write of writer 2 is 200007, and i stays
                // far below 100000. Counting from 1 keeps 0 free to mean "no value".
                const std::string body = "[" + std::to_string(w * 100000 + i) + "]";
                if (!client.send(postRequest("/bell?key=bell-secret", body)) ||
                    client.readAnswer().value_or(http_answer{}).status != 200) {
                    std::lock_guard guard(seenLock);
                    problems.push_back("a POST failed");
                    return;
                }
            }
        });
    }
    // The order matters: the readers end only once the flag is cleared, so joining them first
    // would hang, and clearing it before the writers end would let them leave while values still
    // arrive.
    for (auto& thread : writerThreads) thread.join();
    writing = false;
    for (auto& thread : threads) thread.join();
    // A value still in the switch after the last reads is reported by the next GET.
    note(ask(port, getRequest("/bell?key=bell-secret")));
    EXPECT_EQ(problems, std::vector<std::string>{});
    for (const std::int64_t value : reported)
        EXPECT_EQ(reported.count(value), 1u) << "momentary value " << value;
    EXPECT_EQ(corvane::testing::settledLog(watched.server, "/plain", "plain"), "");
    corvane::testing::expectServerHealthy(watched.server);
}

// A device that takes its presses at once with the secret key, and a watcher beside it with the
// peek key, both held until the hook changes: each press wakes both, and the watcher must see
// it although the device's take may come first. Each press waits until the device has reported
// the one before, so every press reaches the device; the watcher may miss one it was between
// requests for.
TEST(LongPollEndToEnd, APeekWatcherSeesThePressesThatARacingDeviceTakes) {
    constexpr int presses = 100;
    // The pause gives the watcher time to send its next request before the next press. A slow
    // round trip can still exceed it, which is why one miss is allowed below.
    constexpr auto apart = std::chrono::milliseconds(30);
    for (const bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "states on disk" : "states in memory");
        corvane::testing::temp_dir states;
        corvane::testing::environment env;
        if (durable) env["WEBHOOK_STATE_DIR"] = (states.path / "s").string();
        watched_server watched(definitions, env);
        const int port = watched.server.port;
        std::atomic<bool> stopping{false};
        // Guards both lists and the problems, and is the lock the wait for the device uses.
        std::mutex seenLock;
        std::condition_variable deviceReported;
        std::vector<std::int64_t> device, watcher;
        std::vector<std::string> problems;
        // Long-polls the bell with the key, noting every switch 0 that is not 0.
        const auto watch = [&](const std::string& key, std::vector<std::int64_t>& seen) {
            http_client client(port);
            // Empty at first, so the first read has no condition and returns at once; later reads
            // send the last tag and are held until something changes.
            std::string tag;
            while (!stopping.load()) {
                const std::string fields =
                    tag.empty() ? "" : "If-None-Match: " + tag + "\r\nPrefer: wait=60\r\n";
                const auto answer = client.send(conditionalGet("/bell?key=" + key, fields))
                                        ? client.readAnswer()
                                        : std::nullopt;
                // Taken after the answer has arrived and kept to the end of the round, so neither
                // thread holds the lock while it waits on the network.
                std::lock_guard guard(seenLock);
                if (!answer || (answer->status != 200 && answer->status != 304)) {
                    problems.push_back(key + ": " + (answer ? answer->raw : "no answer"));
                    return;
                }
                tag = tagOf(*answer);
                if (answer->status == 304) continue;
                const auto values = corvane::testing::parseStateBody(answer->body);
                if (!values || values->size() != 3) {
                    problems.push_back(key + ": " + answer->body);
                    return;
                }
                if ((*values)[0] != 0) seen.push_back((*values)[0]);
                // The watcher notifies too, which is harmless: the waiting side looks at the
                // device's list again and goes back to waiting.
                deviceReported.notify_all();
            }
        };
        // A thread copies its arguments, so the lists are passed through std::ref to have the
        // results arrive in the ones checked below.
        std::thread deviceThread(watch, "bell-secret", std::ref(device));
        std::thread watcherThread(watch, "bell-peek", std::ref(watcher));
        // Both requests must be held before the first press, or the watcher could miss it without
        // any race.
        ASSERT_TRUE(waitForWaiters(watched.metricsPort, 2));
        auto next = std::chrono::steady_clock::now();
        for (int press = 1; press <= presses; ++press) {
            std::this_thread::sleep_until(next);
            // Counted from the moment this press starts and not from the planned time, so presses
            // after a delay are not sent in a burst.
            next = std::chrono::steady_clock::now() + apart;
            ASSERT_EQ(
                ask(port, postRequest("/bell?key=bell-secret", "[" + std::to_string(press) + "]"))
                    .status,
                200);
            std::unique_lock guard(seenLock);
            ASSERT_TRUE(
                deviceReported.wait_for(guard, std::chrono::seconds(30),
                                        [&] { return !device.empty() && device.back() == press; }))
                << "the device never reported press " << press;
        }
        // Set before the last change: a thread woken first would find the flag still clear and
        // could be held for another 60 seconds.
        stopping = true;
        // A change of a plain switch lets both held requests go.
        ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[null,null,1]")).status, 200);
        deviceThread.join();
        watcherThread.join();
        EXPECT_EQ(problems, std::vector<std::string>{});
        // Comparing with the full list from 1 to 100 catches a lost press, a repeated one and a
        // wrong order at once.
        std::vector<std::int64_t> everyPress(presses);
        std::iota(everyPress.begin(), everyPress.end(), 1);
        EXPECT_EQ(device, everyPress) << "each press reaches the device once, in order";
        // The set counts a press once however often the watcher saw it; the sorted check accepts
        // equal neighbours for the same reason.
        const std::set<std::int64_t> seen(watcher.begin(), watcher.end());
        EXPECT_TRUE(std::is_sorted(watcher.begin(), watcher.end()));
        EXPECT_GE(seen.size(), static_cast<std::size_t>(presses - 1))
            << "the watcher saw " << seen.size() << " of " << presses << " presses";
        std::printf("peek watcher saw %zu of %d presses (%s)\n", seen.size(), presses,
                    durable ? "states on disk" : "states in memory");
    }
}

TEST(MetricsEndToEnd, OffUnlessAskedForAndNeverShowsAKey) {
    {
        // Without a metrics port the process must have just one socket, so a second listener that
        // nobody asked for would fail here.
        running_server server(definitions);
        // The listening socket alone.
        EXPECT_TRUE(corvane::testing::waitForSocketCount(server.pid, 1));
    }
    watched_server watched(definitions);
    const int port = watched.server.port;
    // These requests fix the counts checked below: one POST with 2xx, one GET that takes the 5,
    // and three GETs refused with 404 for a wrong key, an empty key and no key.
    ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[5]")).status, 200);
    ASSERT_EQ(ask(port, getRequest("/bell?key=bell-secret")).status, 200);
    ASSERT_EQ(ask(port, getRequest("/bell?key=wrong")).status, 404);
    ASSERT_EQ(ask(port, getRequest("/bell?key=")).status, 404);
    ASSERT_EQ(ask(port, getRequest("/bell")).status, 404);
    const auto health = roundTrip(watched.metricsPort, getRequest("/healthz"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The hook paths of the service port mean nothing here.
    EXPECT_EQ(roundTrip(watched.metricsPort, getRequest("/bell?key=bell-secret"))->status, 404);
    // Read after the 404 on the metrics port itself, yet the count of GETs with 4xx must stay at
    // 3: requests to this port are not counted among those of the service.
    const std::string text = scrape(watched.metricsPort);
    EXPECT_NE(text.find("corvane_requests_total{method=\"POST\",code=\"2xx\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("corvane_requests_total{method=\"GET\",code=\"4xx\"} 3\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(seriesValue(text, "corvane_momentary_taken_total"), 1);
    // An empty key is a wrong one; no key at all is the other reason.
    EXPECT_NE(text.find("corvane_key_refusals_total{reason=\"wrong\"} 2\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("corvane_key_refusals_total{reason=\"none\"} 1\n"), std::string::npos)
        << text;
    EXPECT_EQ(seriesValue(text, "corvane_healthy"), 1);
    EXPECT_GT(seriesValue(text, "corvane_answer_bytes_total"), 0);
    // The floor is high enough that a zero or a time since start-up would fail.
    EXPECT_GT(seriesValue(text, "corvane_process_start_time_seconds"), 1600000000);
    // These words are parts of both keys and of the hook's name, so neither may appear in any
    // label.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("peek"), std::string::npos);
    EXPECT_EQ(text.find("bell"), std::string::npos);
    const auto refused =
        roundTrip(watched.metricsPort, "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 405);
    EXPECT_EQ(refused->header("Allow"), "GET, HEAD");
}

TEST(MetricsEndToEnd, DurableStatesCountAppendsAndFlushes) {
    corvane::testing::temp_dir states;
    watched_server watched(definitions, {{"WEBHOOK_STATE_DIR", (states.path / "s").string()}});
    ASSERT_EQ(ask(watched.server.port, postRequest("/bell?key=bell-secret", "[5]")).status, 200);
    ASSERT_EQ(ask(watched.server.port, getRequest("/bell?key=bell-secret")).status, 200);
    // A flush may come after the answers have been sent, so the text is read again until one shows
    // up. If the time runs out, the checks below fail and print the last text read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = scrape(watched.metricsPort);
        if (seriesValue(text, "corvane_state_record_flushes_total") > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The POST that stores the 5 and the GET that takes it each append one record, because a take
    // changes the states too.
    EXPECT_EQ(seriesValue(text, "corvane_state_record_appends_total"), 2) << text;
    EXPECT_GT(seriesValue(text, "corvane_state_record_flushes_total"), 0) << text;
    EXPECT_EQ(roundTrip(watched.metricsPort, getRequest("/healthz"))->status, 200);
}

TEST(MetricsEndToEnd, AMetricsPortInUseStopsStartUp) {
    // Holds its service port for the whole test, so that the second process finds it in use.
    running_server first(definitions);
    corvane::testing::temp_dir dir;
    const auto file = dir.write("webhooks.yaml", definitions);
    const corvane::testing::exit_result ended =
        corvane::testing::runToExit({{"WEBHOOK_CONFIG_FILE", file.string()},
                                     {"PORT", "0"},
                                     {"METRICS_PORT", std::to_string(first.port)}},
                                    std::chrono::seconds(30));
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 2);
    // The message must name the port. The reason after the colon comes from the system and is left
    // out of the comparison.
    EXPECT_NE(ended.err.find("Failed to listen on :" + std::to_string(first.port) + ": "),
              std::string::npos)
        << ended.err;
}

}  // namespace
