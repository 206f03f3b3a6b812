// Clients that pipeline requests and never read the answers: what the server holds for each of
// them stays under twice the head limit, measured by its peak resident memory.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stress/stress_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::running_server;

constexpr int connections = 200;
// Twice the 64 KiB head limit. A connection holds its read-ahead, one text of a redirect's target
// and one piece of the answer (about 90 KiB at most); holding the parsed target, the input's room
// and the escaped Location as well took up to 320 KiB, and a head of many small fields up to
// 420 KiB.
constexpr std::uint64_t boundPerConnectionKiB = 128;
// Under AddressSanitizer freed blocks wait in its quarantine instead of being reused, so the
// server's resident memory grows with every piece it frees (up to 651 KiB per connection seen on
// two cores): the figure measures the sanitizer, not the server. There the requests still run
// and the server must stay healthy; the bound is checked by the ordinary build.
#ifdef __SANITIZE_ADDRESS__
constexpr bool residentMemoryMeasuresTheServer = false;
#else
constexpr bool residentMemoryMeasuresTheServer = true;
#endif

const std::string definitions =
    "- name: h\n  path: h\n  secret_key: k\n  num_switches: 3\n"
    "- name: big\n  path: big\n  secret_key: k\n  num_switches: 100000\n";

// Sends as many copies of the request as the socket takes without blocking.
void pipeline(int fd, const std::string& request) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (int i = 0; i < 40; ++i) {
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            break;
    }
}

// Waits (60 s at most) until the server's answer has begun to arrive, without reading it.
bool answerArriving(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string manyFields(std::size_t count) {
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) fields += "a:\r\n";
    return fields;
}

TEST(UnreadAnswersStress, PipelinedAnswersThatAreNeverReadHoldLittlePerConnection) {
    const std::string ands(64000, '&');
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"the redirect of a query of 64,000 '&'",
         "GET //h?" + ands + " HTTP/1.1\r\nHost: s\r\n\r\n"},
        // Each byte of the path is three in the Location.
        {"the redirect of a path of 64,000 '\"'",
         "GET //" + std::string(64000, '"') + " HTTP/1.1\r\nHost: s\r\n\r\n"},
        {"the 308 of a POST",
         "POST //h?" + ands + " HTTP/1.1\r\nHost: s\r\nContent-Length: 0\r\n\r\n"},
        {"a redirect with 8,000 empty fields", "GET //h?" + std::string(30000, '&') +
                                                   " HTTP/1.1\r\nHost: s\r\n" + manyFields(8000) +
                                                   "\r\n"},
        {"the 404 of a path without a hook",
         "GET /nowhere?" + ands + " HTTP/1.1\r\nHost: s\r\n\r\n"},
        {"the 404 of a hook without a key", "GET /h?" + ands + " HTTP/1.1\r\nHost: s\r\n\r\n"},
        {"the 404 of a wrong key",
         "GET /h?key=" + std::string(64000, 'x') + " HTTP/1.1\r\nHost: s\r\n\r\n"},
        {"a 100,000-switch hook's states", "GET /big?key=k HTTP/1.1\r\nHost: s\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        running_server server(definitions);
        // The shared body of the large hook is made once, before the baseline.
        ASSERT_TRUE(corvane::testing::roundTrip(server.port, c.request).has_value());
        const std::uint64_t before = corvane::testing::peakResidentKiB(server.pid);
        std::vector<int> fds;
        for (int i = 0; i < connections; ++i) {
            const int fd = corvane::testing::connectWithReceiveBuffer(server.port, 4096);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            pipeline(fd, c.request);
        }
        for (const int fd : fds) ASSERT_TRUE(answerArriving(fd));
        const std::uint64_t grown = corvane::testing::peakResidentKiB(server.pid) - before;
        if (residentMemoryMeasuresTheServer) {
            EXPECT_LT(grown, connections * boundPerConnectionKiB)
                << grown / connections << " KiB per connection";
        }
        for (const int fd : fds) close(fd);
        corvane::testing::expectServerHealthy(server);
    }
}

}  // namespace
