// Many clients at once against the built server: momentary values reported once under concurrent
// GETs and POSTs, a client that stops reading its answer, and thousands of idle connections.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stress/stress_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::expectServerHealthy;
using corvane::testing::getRequest;
using corvane::testing::http_client;
using corvane::testing::parseStateBody;
using corvane::testing::postRequest;
using corvane::testing::problem_list;
using corvane::testing::running_server;

// Sends one request and reads its answer, on a kept connection or on a new one each time.
struct requester {
    int port;
    bool keepConnection;
    std::unique_ptr<http_client> kept;

    std::optional<corvane::testing::http_answer> ask(const std::string& request) {
        if (!keepConnection) return corvane::testing::roundTrip(port, request);
        if (!kept) kept = std::make_unique<http_client>(port);
        if (!kept->send(request)) return std::nullopt;
        return kept->readAnswer();
    }
};

constexpr int writers = 6;
constexpr int readers = 6;
constexpr int postsPerWriter = 150;

// Writer w owns momentary switch w and writes each of its values once; the last switch is not
// momentary and takes every writer's values.
std::int64_t valueOf(int writer, int post) {
    return (writer + 1) * 1'000'000 + post + 1;
}

std::string momentaryDefinitions() {
    std::string momentary;
    for (int w = 0; w < writers; ++w) momentary += (w ? ", " : "") + std::to_string(w);
    return "- name: momentary\n  path: m\n  secret_key: m-key\n  num_switches: " +
           std::to_string(writers + 1) + "\n  momentary_switches: [" + momentary + "]\n";
}

std::string writerBody(int writer, std::int64_t value) {
    std::string body = "[";
    for (int s = 0; s <= writers; ++s) {
        if (s > 0) body += ',';
        body += s == writer || s == writers ? std::to_string(value) : "null";
    }
    return body + "]";
}

TEST(ClientsStress, MomentaryValuesAreReportedOnceWhileManyClientsReadAndWrite) {
    running_server server(momentaryDefinitions());
    problem_list problems;
    std::mutex reportsLock;
    std::map<std::int64_t, int> reports;  // momentary value -> how many GETs showed it
    auto record = [&](const std::vector<std::int64_t>& states, std::vector<std::int64_t>& last) {
        std::lock_guard guard(reportsLock);
        for (int s = 0; s < writers; ++s) {
            const std::int64_t value = states[s];
            if (value == 0) continue;
            ++reports[value];
            if (value / 1'000'000 != s + 1)
                problems.add("switch " + std::to_string(s) + " showed " + std::to_string(value));
            // One client's GETs come one after another, so each sees a later value than before.
            if (value <= last[s])
                problems.add("a GET showed " + std::to_string(value) + " after " +
                             std::to_string(last[s]));
            last[s] = value;
        }
    };
    auto readStates = [&](requester& client) -> std::optional<std::vector<std::int64_t>> {
        const auto answer = client.ask(getRequest("/m?key=m-key"));
        if (!answer || answer->status != 200) {
            problems.add("a GET got no 200 answer");
            return std::nullopt;
        }
        auto states = parseStateBody(answer->body);
        if (!states || states->size() != writers + 1) {
            problems.add("a malformed body: " + answer->body.substr(0, 200));
            return std::nullopt;
        }
        return states;
    };

    std::atomic<int> writersLeft = writers;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            requester client{server.port, w % 2 == 0, nullptr};
            for (int i = 0; i < postsPerWriter; ++i) {
                const auto answer =
                    client.ask(postRequest("/m?key=m-key", writerBody(w, valueOf(w, i))));
                if (!answer || answer->status != 200 || !answer->body.empty()) {
                    problems.add("a POST was not answered with an empty 200");
                    break;
                }
            }
            --writersLeft;
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            requester client{server.port, r % 2 == 0, nullptr};
            std::vector<std::int64_t> last(writers, 0);
            do {
                const auto states = readStates(client);
                if (!states) break;
                record(*states, last);
            } while (writersLeft > 0);
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(problems.texts, std::vector<std::string>{}) << server.log().substr(0, 8000);

    // Writes have stopped: the next GET reports what no GET has taken yet, the one after it none.
    requester client{server.port, true, nullptr};
    std::vector<std::int64_t> last(writers, 0);
    const auto afterWrites = readStates(client);
    ASSERT_TRUE(afterWrites);
    record(*afterWrites, last);
    const auto afterThat = readStates(client);
    ASSERT_TRUE(afterThat);
    for (int s = 0; s < writers; ++s) EXPECT_EQ((*afterThat)[s], 0) << "switch " << s;
    ASSERT_EQ(problems.texts, std::vector<std::string>{}) << server.log().substr(0, 8000);

    for (const auto& [value, count] : reports)
        EXPECT_EQ(count, 1) << "momentary value " << value << " was reported " << count << " times";
    for (int w = 0; w < writers; ++w) {
        const std::int64_t final = valueOf(w, postsPerWriter - 1);
        EXPECT_EQ(reports.count(final), 1u) << "the last value of writer " << w;
    }
    // The last POST of all was some writer's last; the plain switch keeps it.
    std::vector<std::int64_t> finals;
    for (int w = 0; w < writers; ++w) finals.push_back(valueOf(w, postsPerWriter - 1));
    EXPECT_NE(std::find(finals.begin(), finals.end(), (*afterThat)[writers]), finals.end())
        << (*afterThat)[writers];
    EXPECT_EQ(corvane::testing::settledLog(server, "/m", "momentary"), "");
    expectServerHealthy(server);
}

// Reads from a raw socket until the bytes hold the text; false when the stream ends first.
bool readUntil(int fd, std::string& received, std::string_view text) {
    char block[256];
    while (received.find(text) == std::string::npos) {
        const ssize_t got = recv(fd, block, sizeof block, 0);
        if (got <= 0) return false;
        received.append(block, static_cast<std::size_t>(got));
    }
    return true;
}

// The body of the one answer on the socket, read to its Content-Length; nothing when the
// stream ends first.
std::optional<std::string> readBody(int fd, std::string received) {
    if (!readUntil(fd, received, "\r\n\r\n")) return std::nullopt;
    const std::size_t headEnd = received.find("\r\n\r\n") + 4;
    const std::size_t field = received.find("Content-Length: ");
    if (field == std::string::npos || field > headEnd) return std::nullopt;
    const std::size_t length = std::stoull(received.substr(field + 16));
    std::string block(1 << 16, '\0');
    while (received.size() < headEnd + length) {
        const ssize_t got = recv(fd, block.data(), block.size(), 0);
        if (got <= 0) return std::nullopt;
        received.append(block.data(), static_cast<std::size_t>(got));
    }
    return received.substr(headEnd, length);
}

TEST(ClientsStress, AClientThatStopsReadingHoldsUpNoOtherRequestOfItsHook) {
    // The answer must be far larger than what the kernel can buffer between the two sockets,
    // so that its sending really stalls.
    constexpr std::size_t entryBytes = 21;  // "-9223372036854775808,"
    const std::size_t switches =
        std::max<std::size_t>(500'000, 3 * corvane::testing::largestSendBuffer() / entryBytes);
    running_server server("- name: big\n  path: big\n  secret_key: big-key\n  num_switches: " +
                          std::to_string(switches) + "\n");
    std::string extremes = "[";
    for (std::size_t i = 0; i < switches; ++i)
        extremes += i ? ",-9223372036854775808" : "-9223372036854775808";
    extremes += "]";
    const auto filled =
        corvane::testing::roundTrip(server.port, postRequest("/big?key=big-key", extremes));
    ASSERT_TRUE(filled);
    ASSERT_EQ(filled->status, 200);

    // More stalled clients than the server has threads: none of them may hold a thread either.
    const int stalledCount =
        static_cast<int>(std::min(std::max(2u, std::thread::hardware_concurrency()) + 1, 17u));
    std::vector<int> stalled;
    std::vector<std::string> stalledHeads(stalledCount);
    for (int i = 0; i < stalledCount; ++i) {
        const int fd = corvane::testing::connectWithReceiveBuffer(server.port, 4096);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
        const std::string request = getRequest("/big?key=big-key");
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // The answer has begun, so the GET ran; from here on this client reads nothing.
        ASSERT_TRUE(readUntil(fd, stalledHeads[i], "HTTP/1.1 200 OK"))
            << "the GET of stalled client " << i << " got no answer while " << i << " others stall";
    }

    problem_list problems;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            http_client client(server.port);
            for (int round = 0; round < 5; ++round) {
                const std::int64_t value = c * 100 + round;
                std::string body = "[" + std::to_string(value) + "]";
                if (!client.send(postRequest("/big?key=big-key", body)))
                    return problems.add("send");
                const auto stored = client.readAnswer();
                if (!stored || stored->status != 200) return problems.add("a POST failed");
                if (!client.send(getRequest("/big?key=big-key"))) return problems.add("send");
                const auto read = client.readAnswer();
                const auto states = read ? parseStateBody(read->body) : std::nullopt;
                if (!states || states->size() != switches)
                    return problems.add("a GET got no whole body");
                if ((*states)[1] != INT64_MIN) return problems.add("switch 1 changed");
            }
        });
    }
    for (auto& thread : clients) thread.join();
    EXPECT_EQ(problems.texts, std::vector<std::string>{}) << server.log().substr(0, 8000);

    // A stalled answer still arrives whole once read, showing the states of its own GET.
    const auto late = readBody(stalled[0], stalledHeads[0]);
    ASSERT_TRUE(late);
    const auto lateStates = parseStateBody(*late);
    ASSERT_TRUE(lateStates);
    ASSERT_EQ(lateStates->size(), switches);
    EXPECT_EQ(std::count(lateStates->begin(), lateStates->end(), INT64_MIN),
              static_cast<std::ptrdiff_t>(switches));
    for (int fd : stalled)
        if (fd >= 0) close(fd);
    expectServerHealthy(server);
}

TEST(ClientsStress, ThousandsOfIdleConnectionsLeaveOthersServed) {
    const std::size_t limit = corvane::testing::raiseOwnDescriptorLimit();
    if (limit < 1200) GTEST_SKIP() << "this process may open only " << limit << " descriptors";
    const int idleCount = static_cast<int>(std::min<std::size_t>(3000, limit - 200));

    running_server server("- name: h\n  path: h\n  secret_key: k\n  num_switches: 2\n");
    // Waits until the server holds that many sockets, its listener included.
    auto serverHolds = [&](int sockets) {
        return corvane::testing::waitForSocketCount(server.pid, sockets);
    };
    // The connection that found the server ready is gone first.
    ASSERT_TRUE(serverHolds(1));
    // A third says nothing, a third stops inside a request head, a third waits after an answer.
    std::vector<std::unique_ptr<http_client>> idle;
    for (int i = 0; i < idleCount; ++i) {
        auto client = std::make_unique<http_client>(server.port);
        ASSERT_TRUE(client->connected()) << "connection " << i;
        if (i % 3 == 1) {
            ASSERT_TRUE(client->send("GET /h?key=k HTTP/1.1\r\nHo"));
        }
        if (i % 3 == 2) {
            ASSERT_TRUE(client->send(getRequest("/h?key=k")));
            ASSERT_TRUE(client->readAnswer());
        }
        idle.push_back(std::move(client));
    }
    ASSERT_TRUE(serverHolds(1 + idleCount)) << corvane::testing::socketCount(server.pid);

    problem_list problems;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            requester client{server.port, c % 2 == 0, nullptr};
            for (int i = 0; i < 40; ++i) {
                const std::string body = "[" + std::to_string(c) + "," + std::to_string(i) + "]";
                const auto stored = client.ask(postRequest("/h?key=k", body));
                if (!stored || stored->status != 200) return problems.add("a POST failed");
                const auto read = client.ask(getRequest("/h?key=k"));
                if (!read || read->status != 200 || !parseStateBody(read->body))
                    return problems.add("a GET failed");
            }
        });
    }
    for (auto& thread : clients) thread.join();
    EXPECT_EQ(problems.texts, std::vector<std::string>{}) << server.log().substr(0, 8000);

    // The idle ones are served as soon as they speak.
    for (int i = 0; i < 30; ++i) {
        http_client& client = *idle[static_cast<std::size_t>(i)];
        const std::string rest = i % 3 == 1 ? "st: stress\r\n\r\n" : getRequest("/h?key=k");
        ASSERT_TRUE(client.send(rest)) << "connection " << i;
        const auto answer = client.readAnswer();
        ASSERT_TRUE(answer) << "connection " << i;
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(parseStateBody(answer->body)) << answer->body;
    }
    EXPECT_EQ(corvane::testing::settledLog(server, "/h", "h"), "");
    expectServerHealthy(server);
}

}  // namespace
