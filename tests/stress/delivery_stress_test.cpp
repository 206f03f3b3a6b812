// Fault test of the acknowledgement wait under load: the server pinned to one CPU, readers of
// answers that carry momentary values cut at random points (before, during and after their
// answer, by reset or orderly close) while writers store, and connections left mid-answer at the
// end of the run. Every answer read whole is well-formed and reports only stored values, the
// server stays well, and once the load is gone a stored value reaches exactly one reader.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/stress_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::getRequest;
using corvane::testing::http_client;
using corvane::testing::parseStateBody;
using corvane::testing::postRequest;
using corvane::testing::roundTrip;
using corvane::testing::running_server;

// A hook whose answers (about 40 KB) outgrow small receive windows, and a small one.
const std::string definitions =
    "- name: large\n  path: large\n  secret_key: k\n  num_switches: 20000\n"
    "  momentary_switches: [0, 1]\n"
    "- name: small\n  path: small\n  secret_key: k\n  num_switches: 3\n"
    "  momentary_switches: [0]\n";

constexpr int writers = 2;
constexpr int readers = 6;
constexpr int postsPerWriter = 400;
constexpr std::int64_t valueBase = 1'000'000;  // writer w stores w * valueBase + i, i from 1

bool storedValue(std::int64_t value) {
    if (value == 0) return true;
    const std::int64_t writer = value / valueBase, index = value % valueBase;
    return writer >= 1 && writer <= writers && index >= 1 && index <= postsPerWriter;
}

// Checks an answer read whole: 200, well-formed, and its momentary states were stored.
void checkAnswer(const std::optional<corvane::testing::http_answer>& answer,
                 corvane::testing::problem_list& found) {
    if (!answer) return;
    const auto states = parseStateBody(answer->body);
    if (answer->status != 200 || !states || states->size() < 2) {
        found.add("bad answer: " + answer->raw.substr(0, 200));
        return;
    }
    for (std::size_t i = 0; i < 2 && i < states->size(); ++i) {
        if (!storedValue((*states)[i]))
            found.add("a value never stored: " + answer->raw.substr(0, 80));
    }
}

// One reader's request, ended as the dice say: read whole (and go on), cut after some bytes
// by reset or close, or cut before anything arrived.
void readOnce(int port, std::mt19937& dice, corvane::testing::problem_list& found) {
    const std::string target = dice() % 4 == 0 ? "/small?key=k" : "/large?key=k";
    const int buffers[] = {0, 4096, 16384};
    const int fd = corvane::testing::connectWithReceiveBuffer(port, buffers[dice() % 3]);
    if (fd < 0) {
        found.add("connect failed");
        return;
    }
    const std::string request = getRequest(target) + (dice() % 3 == 0 ? getRequest(target) : "");
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) found.add("send failed");
    const unsigned ending = dice() % 4;
    if (ending == 0) {
        // Read whole, through the client that checks the answer's framing.
        http_client whole(port);
        whole.send(getRequest(target));
        checkAnswer(whole.readAnswer(), found);
        close(fd);
        return;
    }
    // Cut after a random number of bytes, which may be all of them or none.
    const std::size_t cutAt = dice() % 60000;
    std::size_t got = 0;
    char piece[4096];
    while (got < cutAt) {
        const ssize_t n = recv(fd, piece, std::min(sizeof piece, cutAt - got), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (ending != 3) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(fd);
}

TEST(DeliveryStress, ReadersCutAtRandomPointsWhileWritersStore) {
    std::optional<running_server> started;
    {
        const corvane::testing::one_cpu_start oneCpu;
        started.emplace(definitions);
    }
    running_server& server = *started;
    corvane::testing::problem_list found;
    std::atomic<int> writing{writers};

    std::vector<std::thread> threads;
    for (int w = 1; w <= writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 1; i <= postsPerWriter; ++i) {
                const std::int64_t value = w * valueBase + i;
                const std::string body =
                    "[" + std::to_string(value) + "," + std::to_string(value) + "]";
                const auto answer = roundTrip(
                    server.port, postRequest(w == 1 ? "/large?key=k" : "/small?key=k", body));
                if (!answer || answer->status != 200) found.add("a POST failed");
            }
            --writing;
        });
    }
    std::vector<int> leftOpen;
    std::mutex leftLock;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 dice(static_cast<std::mt19937::result_type>(1234 + r));
            while (writing.load() > 0) readOnce(server.port, dice, found);
            // At the end of the run: a connection left in the middle of an unread answer.
            const int fd = corvane::testing::connectWithReceiveBuffer(server.port, 4096);
            const std::string request = getRequest("/large?key=k");
            if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
                std::lock_guard guard(leftLock);
                leftOpen.push_back(fd);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const int fd : leftOpen) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
    }
    for (const std::string& problem : found.texts) ADD_FAILURE() << problem;

    // Every connection ends and settles; then a stored value reaches one reader, once.
    EXPECT_TRUE(corvane::testing::waitForSocketCount(server.pid, 1));
    for (const char* hook : {"/large?key=k", "/small?key=k"}) {
        SCOPED_TRACE(hook);
        ASSERT_EQ(roundTrip(server.port, postRequest(hook, "[424242]"))->status, 200);
        const auto first = roundTrip(server.port, getRequest(hook));
        ASSERT_TRUE(first);
        const auto states = parseStateBody(first->body);
        ASSERT_TRUE(states);
        EXPECT_EQ((*states)[0], 424242);
        const auto second = roundTrip(server.port, getRequest(hook));
        ASSERT_TRUE(second);
        EXPECT_EQ(parseStateBody(second->body)->at(0), 0);
    }
    corvane::testing::expectServerHealthy(server);
}

}  // namespace
