// Conditional and waiting reads under load on a server pinned to one CPU, with clients cut at
// random points: mid-request, while held, before or while their answer is read, and all at once
// at the end. The server goes on, lets every waiter and connection go, and serves afterwards.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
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

const std::string definitions = R"(- name: watched
  path: w
  secret_key: w-secret
  peek_key: w-peek
  num_switches: 4
  momentary_switches: [0, 1]
)";

// Starts the server on one CPU of this process's, which it inherits (and so runs one worker).
std::unique_ptr<running_server> pinnedServer() {
    const corvane::testing::one_cpu_start oneCpu;
    return std::make_unique<running_server>(definitions, corvane::testing::environment{},
                                            corvane::testing::with_metrics::yes);
}

std::string heldGet(const std::string& key, const std::string& tag, int wait) {
    return "GET /w?key=" + key + " HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + tag +
           "\r\nPrefer: wait=" + std::to_string(wait) + "\r\n\r\n";
}

TEST(WatchStress, CutClientsOfHeldAndConditionalReadsLeaveTheServerWell) {
    auto server = pinnedServer();
    const int metricsPort = server->metricsPort;
    const int port = server->port;
    std::atomic<bool> running{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    constexpr int cutters = 12;
    for (int c = 0; c < cutters; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c) * 7919u + 1);
            std::string tag = "\"none\"";
            while (running) {
                const std::string key = random() % 2 ? "w-secret" : "w-peek";
                const std::string request = heldGet(key, tag, 1 + random() % 3);
                http_client client(port);
                if (!client.connected()) continue;
                switch (random() % 5) {
                    case 0:  // cut in the middle of the request
                        client.send(request.substr(0, random() % request.size()));
                        client.reset();
                        break;
                    case 1:  // held, then reset
                        client.send(request);
                        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                        client.reset();
                        break;
                    case 2:  // held, then an orderly end of sending, answer never read
                        client.send(request);
                        client.shutdownSending();
                        break;
                    default:  // answered; the tag kept, so the next one is held
                        client.send(request);
                        if (const auto answer = client.readAnswer()) {
                            tag = answer->header("ETag").value_or(tag);
                            ++answered;
                        }
                        if (random() % 2) client.reset();
                        break;
                }
            }
        });
    }
    threads.emplace_back([&] {
        http_client writer(port);
        for (std::int64_t value = 1; running; ++value) {
            if (!writer.send(postRequest("/w?key=w-secret", "[" + std::to_string(value) + "," +
                                                                std::to_string(value) + "]")))
                break;
            if (!writer.readAnswer()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Clients held at the end of the run, cut all at once.
    std::vector<std::unique_ptr<http_client>> heldAtEnd;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto peek = roundTrip(port, getRequest("/w?key=w-peek"));
    ASSERT_TRUE(peek);
    for (int i = 0; i < 200; ++i) {
        heldAtEnd.push_back(std::make_unique<http_client>(port));
        heldAtEnd.back()->send(heldGet("w-peek", peek->header("ETag").value_or(""), 300));
    }
    running = false;
    for (auto& thread : threads) thread.join();
    for (auto& client : heldAtEnd) client->reset();
    heldAtEnd.clear();

    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(
        corvane::testing::waitForMetricsSeries(metricsPort, "corvane_waiting_long_polls", 0));
    EXPECT_TRUE(corvane::testing::waitForMetricsSeries(metricsPort, "corvane_open_connections", 0))
        << corvane::testing::metricsSeries(metricsPort, "corvane_open_connections") << " open, "
        << corvane::testing::socketCount(server->pid) << " sockets";
    // Still serving, and its states are whole.
    const auto after = roundTrip(port, getRequest("/w?key=w-secret"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    const auto values = corvane::testing::parseStateBody(after->body);
    ASSERT_TRUE(values) << after->body;
    EXPECT_EQ(values->size(), 4u);
    corvane::testing::expectServerHealthy(*server);
    // The only line a cut client may cause is a failed send.
    const std::string log = server->log();
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        EXPECT_NE(line.find("Failed to send response: "), std::string::npos) << line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

}  // namespace
