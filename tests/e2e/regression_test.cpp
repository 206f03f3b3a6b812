// Inputs that the fuzzers and the stress tests found to break the server, kept as cases against
// the built binary.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stress/stress_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::http_client;
using corvane::testing::running_server;

const std::string definitions = "- name: h\n  path: h\n  secret_key: k\n  num_switches: 3\n";

// Found by fuzzing the connection: a head cut off after a line end, then the end of the stream.
// The server skipped the line end as if another request could follow and read again past the
// end, which never completes: the connection stayed open for good.
TEST(Regression, AnEndedStreamAfterACutHeadClosesTheConnection) {
    running_server server(definitions);
    const std::vector<std::string> cases = {
        "T /\x87 HTTP/1.1\r\nHost: x\r\n\n",
        "GET /h?key=k HTTP/1.1\r\nHost: s\r\n\n",
        "GET /h?key=k HTTP/1.1\r\n\r",
        "\r\n",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        http_client client(server.port);
        ASSERT_TRUE(client.send(bytes));
        client.shutdownSending();
        EXPECT_TRUE(client.closedByServer());
    }
    // Nothing is left behind: the server holds only its listener.
    EXPECT_TRUE(corvane::testing::waitForSocketCount(server.pid, 1))
        << corvane::testing::socketCount(server.pid);
    corvane::testing::expectServerHealthy(server);
}

// Found by the stress test of cut long polls: the same cut heads, then a reset instead of an
// orderly end. The reset failed the read, the line end was skipped all the same, and the read
// after it never completed.
TEST(Regression, AResetAfterACutHeadClosesTheConnection) {
    running_server server(definitions);
    for (const std::string& bytes :
         {std::string("GET /h?key=k HTTP/1.1\r\nHost: s\r\n\r"),
          std::string("GET /h?key=k HTTP/1.1\r\n\r"), std::string("\r\n"), std::string("\r")}) {
        http_client client(server.port);
        ASSERT_TRUE(client.send(bytes));
        // The head is read before the reset comes.
        ASSERT_TRUE(corvane::testing::waitForSocketCount(server.pid, 2));
        client.reset();
        EXPECT_TRUE(corvane::testing::waitForSocketCount(server.pid, 1))
            << corvane::testing::socketCount(server.pid) << " after " << bytes;
    }
    corvane::testing::expectServerHealthy(server);
}

}  // namespace
