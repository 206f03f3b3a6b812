// The built server watched without polling and read without consuming: the peek key, entity
// tags and 304s, long polls held until a change, and the metrics and health port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/stress_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::getRequest;
using corvane::testing::http_answer;
using corvane::testing::http_client;
using corvane::testing::postRequest;
using corvane::testing::roundTrip;
using corvane::testing::running_server;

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

http_answer ask(int port, const std::string& request, bool answersHead = false) {
    auto answer = roundTrip(port, request, answersHead);
    EXPECT_TRUE(answer.has_value()) << request;
    return answer.value_or(http_answer{});
}

std::string conditionalGet(const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + fields + "\r\n";
}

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
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + name.size() + 2));
}

// Waits until that many requests are held: the metrics port's gauge.
bool waitForWaiters(int metricsPort, long long count) {
    return corvane::testing::waitForMetricsSeries(metricsPort, "corvane_waiting_long_polls", count);
}

struct watched_server {
    running_server server;
    int metricsPort = server.metricsPort;
    explicit watched_server(const std::string& text, corvane::testing::environment env = {})
        : server(text, std::move(env), corvane::testing::with_metrics::yes) {}
};

TEST(PeekKeyEndToEnd, ReadsWithoutTakingAndRefusesWrites) {
    running_server server(definitions);
    ASSERT_EQ(ask(server.port, postRequest("/bell?key=bell-secret", "[4,5,6]")).status, 200);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask(server.port, getRequest("/bell?key=bell-peek")).body, "[4,5,6]\n");
    const http_answer refused = ask(server.port, postRequest("/bell?key=bell-peek", "[9,9,9]"));
    EXPECT_EQ(refused.rawWithoutDate(),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 18\r\n\r\n"
              "403 read-only key\n");
    // The secret key's GET still gets the momentary value, once.
    EXPECT_EQ(ask(server.port, getRequest("/bell?key=bell-secret")).body, "[4,5,6]\n");
    EXPECT_EQ(ask(server.port, getRequest("/bell?key=bell-peek")).body, "[0,5,6]\n");
    // A hook without a peek key, and a wrong one, look like a path without a hook.
    EXPECT_EQ(ask(server.port, getRequest("/plain?key=bell-peek")).status, 404);
    EXPECT_EQ(ask(server.port, getRequest("/bell?key=bell-pee")).status, 404);
    ASSERT_TRUE(server.waitForLog("Refused a write with the read-only key for webhook: bell"));
    const std::string log = server.log();
    EXPECT_EQ(log.find("bell-peek"), std::string::npos) << log;
    EXPECT_EQ(log.find("bell-secret"), std::string::npos) << log;
}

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
    EXPECT_EQ(tagOf(ask(server.port, getRequest("/plain?key=plain-secret"))), tag);

    for (const std::string& field : std::vector<std::string>{
             "If-None-Match: " + tag, "If-None-Match: W/" + tag, "If-None-Match: \"x\", " + tag,
             "If-None-Match: *", "If-None-Match: \"x\"\r\nIf-None-Match: " + tag}) {
        const http_answer same =
            ask(server.port, conditionalGet("/plain?key=plain-secret", field + "\r\n"));
        EXPECT_EQ(same.rawWithoutDate(), "HTTP/1.1 304 Not Modified\r\nETag: " + tag + "\r\n\r\n")
            << field;
    }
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
    const http_answer head = ask(
        server.port, "HEAD /bell?key=bell-secret HTTP/1.1\r\nHost: t\r\n" + field + "\r\n", true);
    EXPECT_EQ(head.status, 304);
    // The secret key with the same tag gets the value, which is then taken.
    const http_answer taken = ask(server.port, conditionalGet("/bell?key=bell-secret", field));
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.body, "[7,0,0]\n");
    EXPECT_EQ(tagOf(taken), tag);
    const http_answer after = ask(server.port, conditionalGet("/bell?key=bell-secret", field));
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "[0,0,0]\n");
    const std::string now = "If-None-Match: " + tagOf(after) + "\r\n";
    EXPECT_EQ(ask(server.port, conditionalGet("/bell?key=bell-secret", now)).status, 304);
}

TEST(ConditionalEndToEnd, TagsDoNotRepeatAcrossRestartsWithOrWithoutDurableStates) {
    corvane::testing::temp_dir states;
    for (const bool durable : {false, true}) {
        corvane::testing::environment env;
        if (durable) env["WEBHOOK_STATE_DIR"] = (states.path / "s").string();
        std::string before;
        {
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

TEST(LongPollEndToEnd, AWaitingGetIsAnsweredByTheNextChange) {
    watched_server watched(definitions);
    const int port = watched.server.port;
    const std::string tag = tagOf(ask(port, getRequest("/bell?key=bell-peek")));
    http_client peeker(port), taker(port);
    const std::string fields = "If-None-Match: " + tag + "\r\nPrefer: respond-async, WAIT=120\r\n";
    ASSERT_TRUE(peeker.send(conditionalGet("/bell?key=bell-peek", fields)));
    ASSERT_TRUE(taker.send(conditionalGet("/bell?key=bell-secret", fields)));
    ASSERT_TRUE(waitForWaiters(watched.metricsPort, 2));
    ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[3,2,1]")).status, 200);
    for (http_client* client : {&peeker, &taker}) {
        const auto answer = client->readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        // Each answers as a GET then would: the peek sees the 3 unless the take came first.
        if (client == &taker) {
            EXPECT_EQ(answer->body, "[3,2,1]\n");
        } else {
            EXPECT_TRUE(answer->body == "[3,2,1]\n" || answer->body == "[0,2,1]\n") << answer->body;
        }
        EXPECT_EQ(answer->header("Preference-Applied"), "wait=120");
        EXPECT_NE(tagOf(*answer), tag);
    }
    // The secret key's waiter took the 3; the peek key's took nothing.
    EXPECT_EQ(ask(port, getRequest("/bell?key=bell-secret")).body, "[0,2,1]\n");
    EXPECT_TRUE(waitForWaiters(watched.metricsPort, 0));
}

TEST(LongPollEndToEnd, TimeIsUpWith304AndAClientThatLeavesTakesNothing) {
    watched_server watched(definitions);
    const int port = watched.server.port;
    const std::string tag = tagOf(ask(port, getRequest("/plain?key=plain-secret")));
    http_client waiting(port);
    ASSERT_TRUE(waiting.send(conditionalGet("/plain?key=plain-secret",
                                            "If-None-Match: " + tag + "\r\nPrefer: wait=1\r\n")));
    const auto timedOut = waiting.readAnswer();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->rawWithoutDate(), "HTTP/1.1 304 Not Modified\r\nETag: " + tag +
                                              "\r\nPreference-Applied: wait=1\r\n\r\n");
    // Still usable after the 304.
    ASSERT_TRUE(waiting.send(getRequest("/plain?key=plain-secret")));
    EXPECT_EQ(waiting.readAnswer().value_or(http_answer{}).body, "[0,0]\n");

    // Clients that go away while held, with an orderly end or a reset.
    ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[0]")).status, 200);
    const std::string bellTag = tagOf(ask(port, getRequest("/bell?key=bell-peek")));
    {
        http_client leaves(port), resets(port);
        const std::string held = conditionalGet(
            "/bell?key=bell-secret", "If-None-Match: " + bellTag + "\r\nPrefer: wait=300\r\n");
        ASSERT_TRUE(leaves.send(held));
        ASSERT_TRUE(resets.send(held));
        ASSERT_TRUE(waitForWaiters(watched.metricsPort, 2));
        leaves.shutdownSending();
        resets.reset();
        ASSERT_TRUE(waitForWaiters(watched.metricsPort, 0));
    }
    ASSERT_EQ(ask(port, postRequest("/bell?key=bell-secret", "[8]")).status, 200);
    EXPECT_EQ(ask(port, getRequest("/bell?key=bell-secret")).body, "[8,0,0]\n");
    EXPECT_EQ(corvane::testing::settledLog(watched.server, "/plain", "plain"), "");
}

TEST(LongPollEndToEnd, NoWaitWithoutAMatchingTagAndWaitZeroIsAPlainConditionalGet) {
    watched_server watched(definitions);
    const int port = watched.server.port;
    const http_answer stale = ask(
        port,
        conditionalGet("/plain?key=plain-secret", "If-None-Match: \"old\"\r\nPrefer: wait=60\r\n"));
    EXPECT_EQ(stale.status, 200);
    EXPECT_FALSE(stale.header("Preference-Applied").has_value());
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
    std::atomic<bool> writing{true};
    std::mutex seenLock;
    std::multiset<std::int64_t> reported;
    std::vector<std::string> problems;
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
        std::string tag = "\"none\"";
        // Goes on past the writes' end until a read finds nothing left.
        for (bool last = false; !last;) {
            last = !writing.load();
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
            tag = answer->header("ETag").value_or(tag);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) threads.emplace_back(readLoop, true);
    for (int i = 0; i < plainReaders; ++i) threads.emplace_back(readLoop, false);
    std::vector<std::thread> writerThreads;
    for (int w = 0; w < writers; ++w) {
        writerThreads.emplace_back([&, w] {
            http_client client(port);
            for (int i = 1; i <= writes; ++i) {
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

TEST(MetricsEndToEnd, OffUnlessAskedForAndNeverShowsAKey) {
    {
        running_server server(definitions);
        // The listening socket alone.
        EXPECT_TRUE(corvane::testing::waitForSocketCount(server.pid, 1));
    }
    watched_server watched(definitions);
    const int port = watched.server.port;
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
    EXPECT_GT(seriesValue(text, "corvane_process_start_time_seconds"), 1600000000);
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = scrape(watched.metricsPort);
        if (seriesValue(text, "corvane_state_record_flushes_total") > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seriesValue(text, "corvane_state_record_appends_total"), 2) << text;
    EXPECT_GT(seriesValue(text, "corvane_state_record_flushes_total"), 0) << text;
    EXPECT_EQ(roundTrip(watched.metricsPort, getRequest("/healthz"))->status, 200);
}

TEST(MetricsEndToEnd, AMetricsPortInUseStopsStartUp) {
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
    EXPECT_NE(ended.err.find("Failed to listen on :" + std::to_string(first.port) + ": "),
              std::string::npos)
        << ended.err;
}

}  // namespace
