// Running out of file descriptors: the accept loop logs its retry line with growing delays, and
// serves again once descriptors are free, with the delay starting over.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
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

const std::string definitions = "- name: h\n  path: h\n  secret_key: k\n  num_switches: 2\n";
constexpr std::string_view retryLine = "http: Accept error: Too many open files; retrying in ";

// The delays of the retry lines in the log, in order ("5ms", "10ms", ...).
std::vector<std::string> retryDelays(const std::string& log) {
    std::vector<std::string> delays;
    for (std::size_t at = log.find(retryLine); at != std::string::npos;
         at = log.find(retryLine, at + 1)) {
        const std::size_t start = at + retryLine.size();
        delays.push_back(log.substr(start, log.find('\n', start) - start));
    }
    return delays;
}

// Waits until the log holds at least that many retry lines.
bool waitForRetries(const running_server& server, std::size_t count) {
    return server.waitForLog(std::string(retryLine), count, std::chrono::seconds(60));
}

// Opens more connections than the server has descriptors left, and waits for its retry line;
// the ones it cannot accept wait in the backlog.
void exhaust(const running_server& server, std::vector<std::unique_ptr<http_client>>& held,
             int connections) {
    const std::size_t linesBefore = retryDelays(server.log()).size();
    for (int i = 0; i < connections; ++i) {
        held.push_back(std::make_unique<http_client>(server.port));
        ASSERT_TRUE(held.back()->connected());
    }
    ASSERT_TRUE(waitForRetries(server, linesBefore + 1)) << server.log();
}

TEST(DescriptorsStress, AcceptRetriesWithGrowingDelaysAndServesAgainWhenDescriptorsFree) {
    running_server server(definitions);
    // The connection that found the server ready must be gone before its descriptors are
    // counted: closed later, it would let one accept through and start the delays over.
    ASSERT_TRUE(corvane::testing::waitForSocketCount(server.pid, 1))
        << corvane::testing::socketCount(server.pid);
    // The server raised its soft limit to the hard one when it started, so both go down now,
    // to a few above the descriptors it holds.
    const int spare = 8;
    const rlim_t cap =
        static_cast<rlim_t>(corvane::testing::highestDescriptor(server.pid) + 1 + spare);
    const rlimit low{cap, cap};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

    // Enough to use up what is left, holes below the highest descriptor included.
    const int connections =
        static_cast<int>(cap) - corvane::testing::openDescriptorCount(server.pid) + 16;
    std::vector<std::unique_ptr<http_client>> held;
    exhaust(server, held, connections);
    // While nothing frees up, each retry fails again and the delay doubles.
    ASSERT_TRUE(waitForRetries(server, 5)) << server.log();
    std::vector<std::string> delays = retryDelays(server.log());
    delays.resize(5);
    EXPECT_EQ(delays, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms"}));

    // The first connections were accepted; two stay open, the rest go. Then a new client is
    // served, and so are the two that stayed.
    for (std::size_t i = 2; i < held.size(); ++i) held[i].reset();
    held.resize(2);
    const auto fresh = corvane::testing::roundTrip(server.port, getRequest("/h?key=k"));
    ASSERT_TRUE(fresh) << server.log();
    EXPECT_EQ(fresh->body, "[0,0]\n");
    for (auto& client : held) {
        ASSERT_TRUE(client->send(getRequest("/h?key=k")));
        const auto answer = client->readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "[0,0]\n");
    }

    // A successful accept starts the delay over: the next run of failures begins at 5ms again.
    const std::size_t firstRun = retryDelays(server.log()).size();
    exhaust(server, held, connections);
    EXPECT_EQ(retryDelays(server.log()).at(firstRun), "5ms");
    held.clear();
    const auto again = corvane::testing::roundTrip(server.port, getRequest("/h?key=k"));
    ASSERT_TRUE(again) << server.log();
    EXPECT_EQ(again->status, 200);

    // Nothing but retry lines was logged.
    const std::string log = server.log();
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')),
              retryDelays(log).size())
        << log;
    corvane::testing::expectServerHealthy(server);
}

}  // namespace
