// Bodies of hundreds of megabytes against the built server: answered correctly, or refused,
// while the server's peak resident memory stays far below the size of the body.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stress/stress_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::getRequest;
using corvane::testing::http_client;
using corvane::testing::running_server;

constexpr std::size_t megabyte = 1 << 20;
constexpr std::size_t bodyMegabytes = 300;
constexpr std::uint64_t peakLimitKiB = 64 * 1024;

// A body made of a prefix, a pattern repeated to the given size, and a suffix, sent with a
// Content-Length or in 1 MiB chunks.
struct big_body {
    std::string name;
    bool chunked;
    std::string prefix;
    std::string pattern;
    std::string suffix;
};

std::string chunkOf(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// Sends the POST on the client's connection; stops quietly when the server closes it.
void sendBody(http_client& client, const big_body& body) {
    std::string block;
    while (block.size() < megabyte) block += body.pattern;
    block.resize(megabyte - megabyte % body.pattern.size());
    const std::size_t total =
        body.prefix.size() + bodyMegabytes * block.size() + body.suffix.size();
    std::string head = "POST /h?key=k HTTP/1.1\r\nHost: stress\r\n";
    head += body.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                         : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
    auto piece = [&](std::string_view data) {
        return body.chunked ? client.send(chunkOf(data)) : client.send(data);
    };
    if (!client.send(head)) return;
    if (!body.prefix.empty() && !piece(body.prefix)) return;
    for (std::size_t i = 0; i < bodyMegabytes; ++i)
        if (!piece(block)) return;
    if (!body.suffix.empty() && !piece(body.suffix)) return;
    if (body.chunked) client.send("0\r\n\r\n");
}

// Posts the body from another thread while this one waits for the answer, as a server may
// answer before the body has all arrived.
std::optional<corvane::testing::http_answer> post(const running_server& server,
                                                  const big_body& body) {
    http_client client(server.port);
    // A slow machine may take long to read hundreds of megabytes.
    timeval patience{600, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::thread sender([&] { sendBody(client, body); });
    auto answer = client.readAnswer();
    sender.join();
    return answer;
}

std::string statesOf(const running_server& server) {
    const auto answer = corvane::testing::roundTrip(server.port, getRequest("/h?key=k"));
    return answer ? answer->body : "no answer";
}

TEST(BodiesStress, HugeBodiesAreReadAsTheyArriveInBoundedMemory) {
    running_server server("- name: h\n  path: h\n  secret_key: k\n  num_switches: 3\n");
    struct row {
        big_body body;
        std::string states;  // after the POST
    };
    const std::vector<row> rows = {
        {{"whitespace before the array", false, "", " \t\r\n", "[1,2,3]"}, "[1,2,3]\n"},
        {{"a long array", false, "[7,8,9", ",5", "]"}, "[7,8,9]\n"},
        {{"garbage after the array", false, "[4,5,6]", "not json ", ""}, "[4,5,6]\n"},
        {{"whitespace in chunks", true, "", "\n  ", "[11,12,13]"}, "[11,12,13]\n"},
        {{"a long array in chunks", true, "[-1,-2,-3", ",null", "]"}, "[-1,-2,-3]\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.body.name);
        const auto answer = post(server, r.body);
        ASSERT_TRUE(answer) << server.log();
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "");
        EXPECT_EQ(statesOf(server), r.states);
        const std::uint64_t peak = corvane::testing::peakResidentKiB(server.pid);
        EXPECT_GT(peak, 0u);
        EXPECT_LT(peak, peakLimitKiB) << "peak resident memory in KiB";
        std::printf("[ figures  ] %s: %zu MiB body, server peak resident memory %llu KiB\n",
                    r.body.name.c_str(), bodyMegabytes, static_cast<unsigned long long>(peak));
    }
    EXPECT_EQ(corvane::testing::settledLog(server, "/h", "h"), "");
    corvane::testing::expectServerHealthy(server);
}

TEST(BodiesStress, EndlessChunkLinesAndTrailersAreRefusedInBoundedMemory) {
    running_server server("- name: h\n  path: h\n  secret_key: k\n  num_switches: 3\n");
    struct row {
        std::string name;
        std::string start;    // the chunked body's first bytes
        std::string pattern;  // repeated after them, so the line never ends
    };
    // The body "5" is a bare number, which ends only with the body: the reader must get past
    // the trailers before it can answer.
    const std::vector<row> rows = {
        {"a chunk extension without end", "1;", "ext"},
        {"a chunk size of endless zeros", "", "0"},
        {"an endless trailer", "1\r\n5\r\n0\r\nX-Trailer: ", "abc"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        http_client client(server.port);
        timeval patience{600, 0};
        setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::thread sender([&] {
            std::string block;
            while (block.size() < megabyte) block += r.pattern;
            if (!client.send("POST /h?key=k HTTP/1.1\r\nHost: stress\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n" +
                             r.start))
                return;
            for (std::size_t m = 0; m < bodyMegabytes; ++m)
                if (!client.send(block)) return;
            client.shutdownSending();
        });
        const auto answer = client.readAnswer();
        // The server refuses before the body ends; whatever it answered, it closes.
        if (answer) {
            EXPECT_GE(answer->status, 400) << answer->raw;
        }
        EXPECT_TRUE(client.closedByServer());
        sender.join();
        EXPECT_EQ(statesOf(server), "[0,0,0]\n");
        const std::uint64_t peak = corvane::testing::peakResidentKiB(server.pid);
        EXPECT_LT(peak, peakLimitKiB) << "peak resident memory in KiB";
    }
    corvane::testing::expectServerHealthy(server);
}

}  // namespace
