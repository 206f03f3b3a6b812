// The counters summed over threads, their Prometheus text, and the metrics port's answers.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "metrics/metrics_text.hpp"
#include "service/http/metrics_listener.hpp"

namespace {

namespace metrics = corvane::metrics;

// The counters are shared by the whole process and other tests may have moved them, so this test
// compares two calls of sum(), one before and one after the work, and checks differences. The
// second call comes after the threads are joined, so the expected numbers also require that the
// counts of an ended thread stay in the sum.
TEST(Metrics, CountsOfEveryThreadAreSummed) {
    const metrics::totals before = metrics::sum();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The second index of requests is the hundreds digit of the status less one: 200 lands in
        // slot 1, 304 in 2, 418 in 3 and 503 in 4. The lambda captures nothing, so the threads
        // share no state of the test itself.
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                metrics::countAnswer(metrics::methodKind("GET"), 200, 10);
            metrics::countAnswer(metrics::methodKind("POST"), 503, 1);
            // BREW is no method the counters know, so methodKind must file it under other.
            metrics::countAnswer(metrics::methodKind("BREW"), 418, 1);
            metrics::countAnswer(metrics::methodKind("HEAD"), 304, 1);
            metrics::countMomentaryTaken(2);
            metrics::countKeyRefusal(metrics::key_refusal::wrong);
            // The object counts as an open connection while it lives. It goes at the end of the
            // lambda, so the four threads together add nothing to the final gauge.
            const metrics::open_connection open;
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Still alive when the second sum is taken, so the gauge stands exactly one higher than
    // before.
    const metrics::open_connection stillOpen;
    const metrics::totals after = metrics::sum();
    const auto get = static_cast<std::size_t>(metrics::method_kind::get);
    const auto post = static_cast<std::size_t>(metrics::method_kind::post);
    const auto other = static_cast<std::size_t>(metrics::method_kind::other);
    const auto head = static_cast<std::size_t>(metrics::method_kind::head);
    EXPECT_EQ(after.requests[get][1] - before.requests[get][1], 4000u);
    EXPECT_EQ(after.requests[post][4] - before.requests[post][4], 4u);
    EXPECT_EQ(after.requests[other][3] - before.requests[other][3], 4u);
    EXPECT_EQ(after.requests[head][2] - before.requests[head][2], 4u);
    // Four threads, each with 1000 answers of 10 bytes and three of 1 byte: 4 * (10000 + 3) =
    // 40012.
    EXPECT_EQ(after.answerBytes - before.answerBytes, 40012u);
    EXPECT_EQ(after.momentaryTaken - before.momentaryTaken, 8u);
    EXPECT_EQ(after.keyRefusals[1] - before.keyRefusals[1], 4u);
    // The refusals counted here were of the wrong kind, slot 1. Slot 0 must not move.
    EXPECT_EQ(after.keyRefusals[0] - before.keyRefusals[0], 0u);
    EXPECT_EQ(after.openConnections - before.openConnections, 1);
}

// The totals are filled by hand rather than taken from sum(), so the exact numbers in the text can
// be checked whatever other tests have counted.
TEST(MetricsText, EverySeriesHasHelpAndTypeAndAValidSample) {
    metrics::totals counts;
    counts.requests[0][1] = 7;
    counts.answerBytes = 1234;
    counts.waitingPolls = 3;
    // The counter holds nanoseconds and the series gives seconds: 1500000000 must come out as 1.5.
    counts.recordFlushNanoseconds = 1500000000;
    // In the order of the reason labels: 2 for none, 5 for wrong.
    counts.keyRefusals = {2, 5};
    std::string text;
    // The version holds quotes on purpose. Inside a label value a quote must be written with a
    // backslash before it, or it would end the value early.
    metrics::appendMetricsText(text, counts, {1700000000.5, "1.2.\"3\"", true});
    EXPECT_NE(text.find("corvane_key_refusals_total{reason=\"none\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("corvane_key_refusals_total{reason=\"wrong\"} 5\n"), std::string::npos);
    EXPECT_NE(text.find("\ncorvane_healthy 1\n"), std::string::npos);
    EXPECT_NE(text.find("corvane_requests_total{method=\"GET\",code=\"2xx\"} 7\n"),
              std::string::npos);
    EXPECT_NE(text.find("corvane_answer_bytes_total 1234\n"), std::string::npos);
    EXPECT_NE(text.find("corvane_waiting_long_polls 3\n"), std::string::npos);
    EXPECT_NE(text.find("corvane_state_record_flush_seconds_total 1.5\n"), std::string::npos);
    EXPECT_NE(text.find("corvane_process_start_time_seconds 1700000000.5\n"), std::string::npos);
    EXPECT_NE(text.find("corvane_build_info{version=\"1.2.\\\"3\\\"\"} 1\n"), std::string::npos);
    // Counters left at zero are still written. The newline put before the name makes the search
    // match a sample at the start of a line, not the name inside a HELP or TYPE line.
    for (const char* name :
         {"corvane_open_connections", "corvane_momentary_taken_total",
          "corvane_momentary_given_back_total", "corvane_state_record_appends_total",
          "corvane_state_record_flushes_total", "corvane_state_record_refused_total",
          "corvane_log_lines_dropped_total"})
        EXPECT_NE(text.find(std::string("\n") + name + " 0\n"), std::string::npos) << name;

    // Text format 0.0.4: HELP and TYPE before a family's samples, each sample "name{..} value".
    const std::regex help(R"(# HELP ([a-z_]+) .+)"), type(R"(# TYPE ([a-z_]+) (counter|gauge))");
    // The first label's value may hold backslash escapes, as the version's does; values of later
    // labels may hold none. The number allows digits, a point and an exponent but no minus sign,
    // so a negative value would fail.
    const std::regex sample(R"(([a-z_]+)(\{[a-z]+="[^"\\]*(\\.[^"\\]*)*"(,[a-z]+="[^"]*")*\})? )"
                            R"([0-9.e+]+)");
    std::istringstream lines(text);
    std::string line, typed;
    std::smatch match;
    int samples = 0;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, help)) continue;
        if (std::regex_match(line, match, type)) {
            // The name is copied out of the match, because the next getline overwrites the line
            // the match points into.
            typed = match[1];
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
        // A sample must carry the name of the latest TYPE line, so a family written without its
        // own TYPE, or mixed with another, fails here.
        EXPECT_EQ(match[1], typed) << line;
        ++samples;
    }
    // Without a lower bound the loop would also pass on a text with almost no samples.
    EXPECT_GT(samples, 20);
    EXPECT_EQ(text.back(), '\n');
}

// Whether the service is serving is a flag that outlives a call, so the test sets it before it
// relies on it and leaves it false at the end. The same flag decides both the status of /healthz
// and the value of corvane_healthy.
TEST(MetricsPort, AnswersMetricsAndHealthOnlyAndHealthFollowsServing) {
    corvane::markServing(false);
    EXPECT_EQ(corvane::answerMetricsRequest("GET", "/healthz", nullptr).status, 503u);
    corvane::markServing(true);
    const corvane::metrics_answer healthy =
        corvane::answerMetricsRequest("GET", "/healthz?probe=1", nullptr);
    EXPECT_EQ(healthy.status, 200u);
    EXPECT_EQ(healthy.body, "ok\n");
    const corvane::metrics_answer scraped =
        corvane::answerMetricsRequest("GET", "/metrics", nullptr);
    EXPECT_EQ(scraped.status, 200u);
    EXPECT_EQ(scraped.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(scraped.body.find("corvane_build_info"), std::string::npos);
    EXPECT_EQ(corvane::answerMetricsRequest("HEAD", "/metrics", nullptr).status, 200u);
    EXPECT_NE(scraped.body.find("\ncorvane_healthy 1\n"), std::string::npos);
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        const corvane::metrics_answer refused =
            corvane::answerMetricsRequest(method, "/metrics", nullptr);
        EXPECT_EQ(refused.status, 405u) << method;
        EXPECT_EQ(refused.allow, "GET, HEAD") << method;
    }
    EXPECT_EQ(corvane::answerMetricsRequest("GET", "/metrics", nullptr).allow, "");
    EXPECT_EQ(corvane::answerMetricsRequest("GET", "/", nullptr).status, 404u);
    // A path must match whole: one that merely begins with /metrics is not found.
    EXPECT_EQ(corvane::answerMetricsRequest("GET", "/metrics/x", nullptr).status, 404u);
    corvane::markServing(false);
    EXPECT_NE(corvane::answerMetricsRequest("GET", "/metrics", nullptr)
                  .body.find("\ncorvane_healthy 0\n"),
              std::string::npos);
}

}  // namespace
