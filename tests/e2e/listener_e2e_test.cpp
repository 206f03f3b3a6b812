// The built server's listener: ports by number, by service name and 0, failures to listen, and
// the accept loop's retries when the process runs out of descriptors.
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::http_client;
using corvane::testing::listeningPorts;
using corvane::testing::readFile;
using corvane::testing::running_server;
using corvane::testing::runToExit;
using corvane::testing::temp_dir;

// Two switches that nothing has set, so a read answers "[0,0]\n" throughout these tests.
const std::string definitions = R"(- name: lights
  path: lights
  secret_key: s3cr3t-key
  num_switches: 2
)";
// The key must be the one in the definitions above, and the blank line at the end completes the
// request.
const std::string readStates = "GET /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\n\r\n";

// The server started with a PORT of the test's choosing; killed when the object goes.
struct server_on {
    // The destructor's body kills and reaps the server before the members are destroyed, so this
    // object outlasts the process that writes into its directory.
    temp_dir dir;
    // Positive only while there is a child to reap. It goes back to -1 once that is done, so the
    // destructor can't signal a number the system may have given to another process.
    pid_t pid = -1;

    // Returns without waiting for the server to listen, so each test has to poll for that or for
    // the exit.
    explicit server_on(const std::string& port) {
        const fs::path file = dir.write("webhooks.yaml", definitions);
        pid =
            corvane::testing::spawnServer({{"PORT", port}, {"WEBHOOK_CONFIG_FILE", file.string()}},
                                          {}, {}, dir.path / "out", dir.path / "err");
    }
    ~server_on() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string log() const { return corvane::testing::readFile(dir.path / "err"); }
    // WNOHANG makes waitpid return 0 while the server runs. Once it has ended, this call reaps it
    // and clears pid, so later calls keep returning true without waiting again.
    bool exited() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
};

TEST(ListenerEndToEnd, PortZeroListensOnAPortTheSystemPicks) {
    server_on server("0");
    ASSERT_GT(server.pid, 0);
    std::set<int> ports;
    // The port isn't known beforehand, so it is read from the process's own listening sockets,
    // every 10 ms for up to 30 s.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         ports.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
        ports = listeningPorts(server.pid);
    // Has to stop the test on an empty set, as the next line dereferences its first element.
    ASSERT_EQ(ports.size(), 1u) << server.log();
    const auto answer = corvane::testing::roundTrip(*ports.begin(), readStates);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "[0,0]\n");
    EXPECT_EQ(server.log(), "");
}

TEST(ListenerEndToEnd, ServiceNamesNameTheirPort) {
    // Service names from the system's list whose ports are free here; one whose port another
    // program takes first makes the server exit, and the next name is tried.
    bool tried = false;
    for (const char* name : {"http-alt", "webcache", "tproxy", "postgresql", "mysql", "x11"}) {
        // Null when the system's list lacks the name; the next candidate is then tried.
        const servent* entry = getservbyname(name, "tcp");
        if (entry == nullptr) continue;
        // s_port is an int that holds a 16-bit value in network byte order, so it is narrowed
        // before the swap.
        const int port = ntohs(static_cast<std::uint16_t>(entry->s_port));
        // A connection that succeeds means another program already listens there. The port can
        // still be taken between this probe and the server's own bind, which the check after the
        // loop handles.
        const int probe = corvane::testing::connectLoopback(port);
        if (probe >= 0) {
            close(probe);
            continue;
        }
        tried = true;
        server_on server(name);
        std::optional<corvane::testing::http_answer> answer;
        // Ends on an answer, on the server's exit or after 30 s, whichever comes first.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             !answer && !server.exited() && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(10ms))
            answer = corvane::testing::roundTrip(port, readStates);
        // Only a lost race for the port moves on to the next name. Any other exit, or no answer in
        // time, fails below with the log.
        if (server.exited() && server.log().find("in use") != std::string::npos) continue;
        ASSERT_TRUE(answer) << name << "\n" << server.log();
        EXPECT_EQ(answer->body, "[0,0]\n") << name;
        return;
    }
    // Getting here means no name led to an answer. If none had a free port, there was nothing to
    // test and the test is skipped; if servers were started and all lost their port, it fails.
    if (!tried) GTEST_SKIP() << "no free port among the known service names";
    ADD_FAILURE() << "every service port was taken while the server started";
}

TEST(ListenerEndToEnd, ListenFailuresNameTheAddressAndExitWithTwo) {
    running_server holder(definitions);
    temp_dir dir;
    const std::string file = dir.write("webhooks.yaml", definitions).string();
    const std::string inUse = std::to_string(holder.port);
    // 65536 is one more than the highest TCP port and -1 is below the lowest; both are refused
    // with the same reason as an unknown name.
    const struct {
        std::string port;
        const char* reason;
    } cases[] = {
        {inUse, "in use"},
        {"no-such-service-here", "not a port number or TCP service name"},
        {"65536", "not a port number or TCP service name"},
        {"-1", "not a port number or TCP service name"},
    };
    for (const auto& c : cases) {
        const auto ended = runToExit({{"PORT", c.port}, {"WEBHOOK_CONFIG_FILE", file}}, 30s);
        EXPECT_TRUE(ended.exited) << c.port;
        EXPECT_EQ(ended.status, 2) << c.port;
        EXPECT_EQ(ended.out, "");
        // The port appears in the address just as it was set, even when it is no number.
        EXPECT_NE(ended.err.find(":" + c.port + ": "), std::string::npos) << ended.err;
        EXPECT_NE(ended.err.find(c.reason), std::string::npos) << ended.err;
        // One newline means the failure is a single line with no report after it.
        EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
    }
    // The server that holds the port goes on.
    const auto answer = corvane::testing::roundTrip(holder.port, readStates);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// The tests' own start-up check: a port that answers may be another server's, as when two tests
// picked the same free port; only the process's own listening socket says it serves.
TEST(ListenerEndToEnd, AServerThatLostItsPortToAnotherIsNotTakenForServing) {
    running_server holder(definitions);
    EXPECT_EQ(listeningPorts(holder.pid), std::set<int>{holder.port});
    server_on late(std::to_string(holder.port));
    ASSERT_GT(late.pid, 0);
    // The connection succeeds although the late server never got the port, so a successful connect
    // alone would say nothing about which process serves.
    const int fd = corvane::testing::connectLoopback(holder.port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    // Has to report the exit rather than success, even though the port accepts connections all the
    // while.
    EXPECT_EQ(corvane::testing::awaitListening(late.pid, holder.port,
                                               std::chrono::steady_clock::now() + 30s),
              corvane::testing::start_outcome::ended)
        << late.log();
    late.pid = -1;  // reaped
    EXPECT_NE(late.log().find("in use"), std::string::npos) << late.log();
}

TEST(ListenerEndToEnd, RunningOutOfDescriptorsIsRetriedWithGrowingDelays) {
    running_server server(definitions);
    rlimit original{};
    // With a null new limit, prlimit only reads the current one, which restore puts back later.
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &original), 0);
    // With the soft limit at 3 every new descriptor is refused; those already open stay usable.
    auto starve = [&] {
        rlimit starved = original;
        // Only the soft limit is lowered. The hard limit stays, so raising the soft one again
        // needs no privilege.
        starved.rlim_cur = 3;
        return prlimit(server.pid, RLIMIT_NOFILE, &starved, nullptr) == 0;
    };
    auto restore = [&] { return prlimit(server.pid, RLIMIT_NOFILE, &original, nullptr) == 0; };

    ASSERT_TRUE(starve());
    // The system completes the connection in the listen queue before the server accepts it, so
    // connecting and sending work even while the server is out of descriptors.
    http_client first(server.port);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.send(readStates));
    // The delay doubles with each failure in a row: 5, 10, then 20 ms.
    for (const char* delay : {"5ms", "10ms", "20ms"}) {
        EXPECT_TRUE(server.waitForLog(std::string("; retrying in ") + delay)) << server.log();
    }
    ASSERT_TRUE(restore());
    // The request sent during the shortage was kept in the queue and is answered once a retry
    // succeeds.
    auto answer = first.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "[0,0]\n");
    const std::string log = server.log();
    EXPECT_NE(log.find("http: Accept error: Too many open files; retrying in 5ms\n"),
              std::string::npos)
        << log;

    // A successful accept starts the delays over.
    ASSERT_TRUE(starve());
    http_client second(server.port);
    ASSERT_TRUE(second.send(readStates));
    // Waits for a second "5ms" line; the result is left to the count below. Had the delay not
    // started over, the next one would be longer than 20 ms and the count would stay at 1. Further
    // failures now log 10 ms and up, so it also can't pass 2.
    server.waitForLog("retrying in 5ms", 2);
    EXPECT_EQ(corvane::testing::occurrences(server.log(), "retrying in 5ms"), 2u) << server.log();
    ASSERT_TRUE(restore());
    answer = second.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

}  // namespace
