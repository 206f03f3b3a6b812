// The built server tells the service manager it is ready once its port takes connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/http_client.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::testing::temp_dir;

// Runs the same cycle for both values of the socket's `abstract` flag. The socket exists before
// the server is spawned, because its name goes into the server's environment, and the message is
// awaited before the first request, so that the request tests the promise the message makes.
TEST(ReadyNotifyEndToEnd, ReadyComesFromTheMainProcessOnceThePortAnswers) {
    for (const bool abstract : {false, true}) {
        corvane::testing::notify_socket manager(abstract);
        temp_dir dir;
        const auto file =
            dir.write("webhooks.yaml", "- {name: a, path: a, secret_key: k, num_switches: 2}\n");
        const int port = corvane::testing::freePort();
        const pid_t pid =
            corvane::testing::spawnServer({{"WEBHOOK_CONFIG_FILE", file.string()},
                                           {"PORT", std::to_string(port)},
                                           {"NOTIFY_SOCKET", manager.name}},
                                          dir.path, {}, dir.path / "out", dir.path / "err");
        const auto message = manager.receive(30s);
        ASSERT_TRUE(message) << corvane::testing::readFile(dir.path / "err");
        EXPECT_EQ(message->text, "READY=1");
        // The message has to come from the spawned process itself; one sent by a child of it would
        // fail here.
        EXPECT_EQ(message->sender, pid);
        // Ready means served at once: no retry, no wait.
        const auto answer =
            corvane::testing::roundTrip(port, "GET /a?key=k HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "[0,0]\n");
        EXPECT_FALSE(manager.receive(200ms)) << "one message only";
        kill(pid, SIGTERM);
        int status = 0;
        // The exit is awaited before the error file is read, so lines written while stopping count
        // too.
        waitpid(pid, &status, 0);
        EXPECT_EQ(corvane::testing::readFile(dir.path / "err"), "");
    }
}

}  // namespace
