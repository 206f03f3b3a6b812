// A momentary value is gone only once the reader's TCP has acknowledged the whole answer that
// carried it: a reader that resets with bytes still unacknowledged leaves it to the next reader,
// a reader that read everything takes it for good.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "tests/stress/stress_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::getRequest;
using corvane::testing::http_client;
using corvane::testing::postRequest;
using corvane::testing::roundTrip;
using corvane::testing::running_server;

// 200,000 switches: about 400 KB of answer, far more than a small receive window and the
// server's first send buffer hold.
const std::string definitions =
    "- name: big\n  path: big\n  secret_key: k\n  num_switches: 200000\n"
    "  momentary_switches: [0]\n"
    "- name: small\n  path: small\n  secret_key: k\n  num_switches: 1\n";

std::string bodyOf(const std::string& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
}

// The first state in a body of this hook.
std::string firstState(std::string_view body) {
    return std::string(body.substr(1, body.find(',') - 1));
}

TEST(DeliveryEndToEnd, AReaderThatResetsWithBytesUnacknowledgedLeavesTheValue) {
    running_server server(definitions);
    ASSERT_EQ(roundTrip(server.port, postRequest("/big?key=k", "[7]"))->status, 200);

    const int fd = corvane::testing::connectWithReceiveBuffer(server.port, 4096);
    ASSERT_GE(fd, 0);
    const std::string request = getRequest("/big?key=k");
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Reads slowly until the server has written the whole answer while part of it still waits
    // in its send queue: the point at which a send that counts as delivery has returned.
    std::string received;
    std::optional<std::size_t> total;
    char piece[1024];
    for (;;) {
        const ssize_t got = recv(fd, piece, sizeof piece, 0);
        ASSERT_GT(got, 0) << "the answer ended or failed early";
        received.append(piece, static_cast<std::size_t>(got));
        if (!total && received.find("\r\n\r\n") != std::string::npos) {
            const auto at = received.find("Content-Length: ") + 16;
            total = received.find("\r\n\r\n") + 4 + std::stoull(received.substr(at));
        }
        if (!total) continue;
        ASSERT_LT(received.size(), *total) << "the whole answer came before the check";
        int buffered = 0;
        ioctl(fd, FIONREAD, &buffered);
        const auto queues = corvane::testing::serverSideQueues(fd, false);
        ASSERT_TRUE(queues) << "the connection is not listed";
        const unsigned long queued = queues->unacknowledged;
        if (queued > 0 && received.size() + static_cast<std::size_t>(buffered) + queued >= *total)
            break;
    }
    EXPECT_EQ(firstState(bodyOf(received)), "7") << "the reader saw the value";
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);

    ASSERT_TRUE(server.waitForLog("Failed to send response: ")) << server.log();
    // The log line is written once the value is back.
    const auto next = roundTrip(server.port, getRequest("/big?key=k"));
    ASSERT_TRUE(next);
    EXPECT_EQ(firstState(next->body), "7") << "the value was lost with the reset";
    const auto after = roundTrip(server.port, getRequest("/big?key=k"));
    ASSERT_TRUE(after);
    EXPECT_EQ(firstState(after->body), "0");
}

TEST(DeliveryEndToEnd, AReaderThatReadEverythingTakesTheValueForGood) {
    running_server server(definitions);
    for (const int round : {1, 2}) {
        SCOPED_TRACE(round);
        ASSERT_EQ(roundTrip(server.port, postRequest("/big?key=k", "[9]"))->status, 200);
        http_client reader(server.port);
        ASSERT_TRUE(reader.send(getRequest("/big?key=k")));
        const auto answer = reader.readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(firstState(answer->body), "9");
        // The next request on the connection is answered once the take is settled.
        ASSERT_TRUE(reader.send(getRequest("/small?key=k")));
        ASSERT_TRUE(reader.readAnswer());
        // Reset or closed: the answer was acknowledged before, so it stays delivered.
        if (round == 1) reader.reset();
        const auto next = roundTrip(server.port, getRequest("/big?key=k"));
        ASSERT_TRUE(next);
        EXPECT_EQ(firstState(next->body), "0") << "the value was reported twice";
    }
    EXPECT_EQ(corvane::testing::settledLog(server, "/small", "small"), "");
}

}  // namespace
