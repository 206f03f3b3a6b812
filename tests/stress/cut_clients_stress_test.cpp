// Clients that go away at random points under load, for every way an answer leaves the server (a
// short answer, a shared body, a body sent from its memory file, a redirect's pieces, a short POST
// whose body came with its head, a POST whose body is still arriving, pipelined requests, a short
// body sent after its head, a plain request left to the parser), and many that go at once at the
// end of a run, with the server on one CPU: afterwards it still runs and answers every kind of
// request correctly.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stress/stress_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::testing::getRequest;
using corvane::testing::http_answer;
using corvane::testing::postRequest;
using corvane::testing::running_server;
using clock_type = std::chrono::steady_clock;

// Bounds of the run: each phase stops at its count or its deadline, whichever comes first, so a
// slow machine or a sanitizer build does less of it rather than running long.
constexpr int clientThreads = 4;
constexpr int exchangesPerThread = 500;
constexpr auto cutPhaseDeadline = 8s;
constexpr int endOfRunRounds = 6;
constexpr int endOfRunConnections = 48;
constexpr auto endOfRunDeadline = 8s;

std::string stateBody(const std::vector<std::int64_t>& values) {
    std::string body = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) body += ',';
        body += std::to_string(values[i]);
    }
    return body + "]\n";
}

std::vector<std::int64_t> patterned(std::size_t count, std::int64_t step, std::int64_t range,
                                    std::int64_t base) {
    std::vector<std::int64_t> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = base + static_cast<std::int64_t>(i) * step % range;
    return values;
}

// The hooks, one per way a GET's answer leaves the server: "short" answers a body of its own
// while a momentary value is pending, "shared" a shared body sent as text, "big" (100,000
// switches, about 400 KB) and "huge" (1,000,000 switches, 2 MB) from their sealed memory files.
const std::string definitions =
    "- name: short\n  path: short\n  secret_key: k\n  num_switches: 3\n"
    "  momentary_switches: [0]\n"
    "- name: shared\n  path: shared\n  secret_key: k\n  num_switches: 4000\n"
    "- name: big\n  path: big\n  secret_key: k\n  num_switches: 100000\n"
    "- name: huge\n  path: huge\n  secret_key: k\n  num_switches: 1000000\n";

const std::vector<std::int64_t> shortStates{0, 5, -6};
const std::vector<std::int64_t> sharedStates = patterned(4000, 7, 1000, -300);
const std::vector<std::int64_t> bigStates = patterned(100000, 37, 900, 100);
// What the big hook's POSTs send: its own states again, so whatever part of such a body the
// server takes before its client goes, the states stay as they are.
const std::string bigBody = stateBody(bigStates);
const std::string redirectQuery = std::string(64000, '&');

// One kind of exchange: the request, and the full answer expected, measured once before the load.
struct exchange_kind {
    const char* name;
    std::string request;         // every request's bytes, in the order they are sent
    std::size_t answerSize = 0;  // bytes of the whole answer, head included (all answers)
    std::string second = {};     // a second request pipelined in `request`, answered after it
    std::size_t splitAt = 0;     // non-zero: a whole exchange sends these bytes, then the rest
};

const std::string shortPost = postRequest("/short?key=k", "[9]");
const std::string refusedGet = getRequest("/short?key=wrong");

std::vector<exchange_kind> exchangeKinds() {
    return {
        {"a refused key's 404", getRequest("/short?key=wrong")},
        {"a POST's empty answer", postRequest("/short?key=k", "[9]")},
        {"a momentary hook's own body", getRequest("/short?key=k")},
        {"a shared body", getRequest("/shared?key=k")},
        {"a 100,000-switch body from its memory file", getRequest("/big?key=k")},
        {"a 1,000,000-switch body from its memory file", getRequest("/huge?key=k")},
        {"a redirect sent in pieces", getRequest("//shared?" + redirectQuery)},
        {"a POST of 400 KB", postRequest("/big?key=k", bigBody)},
        // Refused before its body has arrived; under the drain limit, so the connection stays.
        {"a POST of 200 KiB with a refused key",
         postRequest("/big?key=wrong", std::string(200 * 1024, ' '))},
        // A short body in chunks, read from the bytes that came with the head when they did.
        {"a chunked POST's empty answer",
         "POST /short?key=k HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n[9\r\n1;x=y\r\n]\r\n0\r\n\r\n"},
        // Requests read whole from one packet, one after the other.
        {"a pipelined POST and GET", shortPost + refusedGet, 0, refusedGet},
        {"a pipelined GET and POST", refusedGet + shortPost, 0, shortPost},
        // The head first and its short body after: the body is streamed when it comes later.
        {"a short POST whose body follows its head", shortPost, 0, {}, shortPost.size() - 3},
        // A plain request with a Connection list: the parser reads it, body and all.
        {"a short POST read by the parser",
         "POST /short?key=k HTTP/1.1\r\nHost: test\r\nConnection: keep-alive, te\r\n"
         "Content-Length: 3\r\n\r\n[9]"},
    };
}

// Whether the answer is right for its request; the reason when not.
std::string wrongAnswer(const exchange_kind& kind, const std::optional<http_answer>& answer) {
    if (!answer) return "no whole answer";
    const std::string_view request = kind.request;
    int status = 200;
    std::optional<std::string> body;
    if (request.starts_with("GET /short?key=wrong")) {
        status = 404;
        body = "404 page not found\n";
    } else if (request.starts_with("POST /big?key=wrong")) {
        status = 404;
        body = "404 page not found\n";
    } else if (request.starts_with("POST ")) {
        body = "";
    } else if (request.starts_with("GET /short?")) {
        // A momentary 9 posted by another client is reported by one read.
        if (answer->body != stateBody(shortStates) && answer->body != "[9,5,-6]\n")
            return "body " + answer->body;
    } else if (request.starts_with("GET /shared?")) {
        body = stateBody(sharedStates);
    } else if (request.starts_with("GET /big?")) {
        body = bigBody;
    } else if (request.starts_with("GET /huge?")) {
        body = stateBody(std::vector<std::int64_t>(1000000, 0));
    } else if (request.starts_with("GET //shared?")) {
        status = 301;
        if (answer->header("Location") != "/shared?" + redirectQuery) return "wrong Location";
    }
    if (answer->status != status) return "status " + std::to_string(answer->status);
    if (body && answer->body != *body)
        return "a body of " + std::to_string(answer->body.size()) + " bytes";
    return {};
}

// The calling thread runs on one CPU it may use while the object lives: a child started
// meanwhile keeps that CPU as its own, and so runs one worker there.
struct one_cpu_for_children {
    cpu_set_t before;
    int cpu = -1;
    one_cpu_for_children() {
        CPU_ZERO(&before);
        if (sched_getaffinity(0, sizeof before, &before) != 0) return;
        // The last one this process may use: the first is where other work tends to land.
        for (int c = CPU_SETSIZE - 1; c >= 0 && cpu < 0; --c)
            if (CPU_ISSET(c, &before)) cpu = c;
        if (cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) cpu = -1;
    }
    ~one_cpu_for_children() { sched_setaffinity(0, sizeof before, &before); }
    one_cpu_for_children(const one_cpu_for_children&) = delete;
    one_cpu_for_children& operator=(const one_cpu_for_children&) = delete;
};

int serverCpuCount(pid_t pid) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(pid, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : -1;
}

// How the server ended, when it did; empty while it runs.
std::string howItEnded(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return {};
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

// A client connection on raw socket calls; reads and sends give up after 30 s.
struct raw_client {
    int fd = -1;
    explicit raw_client(int port, int receiveBuffer) {
        fd = corvane::testing::connectWithReceiveBuffer(port, receiveBuffer);
        if (fd < 0) return;
        timeval patience{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    }
    ~raw_client() {
        if (fd >= 0) close(fd);
    }
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    // False when the server closed or reset the connection before all was sent.
    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads up to count bytes; fewer when the connection ended first.
    std::size_t read(std::size_t count) const {
        char block[65536];
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(fd, block, std::min(sizeof block, count - got), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }
    // Reads what has arrived, up to count bytes, without waiting for more.
    void readWhatArrived(std::size_t count = SIZE_MAX) const {
        char block[65536];
        for (ssize_t n = 0; count > 0; count -= static_cast<std::size_t>(n)) {
            n = ::recv(fd, block, std::min(sizeof block, count), MSG_DONTWAIT);
            if (n <= 0) break;
        }
    }
    // Ends the connection in one of the ways a client does.
    void cut(int how) {
        // An orderly end, as nothing is left unread, then a reset for what the server sends on.
        if (how == 0) readWhatArrived();
        if (how == 1) {
            linger abrupt{1, 0};  // a reset at once
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        }
        if (how == 2) shutdown(fd, SHUT_RDWR);
        close(fd);  // how 3: a plain close, a reset when something was left unread
        fd = -1;
    }
    // Waits until the answer has begun to arrive; false after 30 s.
    bool answerArriving() const {
        pollfd ready{fd, POLLIN, 0};
        return poll(&ready, 1, 30000) > 0;
    }
};

// A point in [0, size): as often among the first few KiB as anywhere else, since a cut early in
// a large answer catches a send that has more to do.
std::size_t cutPoint(std::mt19937_64& random, std::size_t size) {
    if (size <= 1) return 0;
    const int bits = std::uniform_int_distribution<int>(0, 63 - __builtin_clzll(size))(random);
    const std::size_t upper = std::min<std::size_t>(size - 1, (std::size_t{1} << bits));
    return std::uniform_int_distribution<std::size_t>(0, upper)(random);
}

// Failures seen by the client threads; the first few are kept for the report.
struct findings {
    std::mutex lock;
    std::vector<std::string> wrong;
    std::atomic<bool> serverGone{false};
    std::atomic<int> exchanges{0};
    std::atomic<int> completed{0};

    void add(std::string text) {
        const std::lock_guard held(lock);
        if (wrong.size() < 10) wrong.push_back(std::move(text));
    }
};

// One client thread of the cut phase: each exchange is of a random kind and ends in one of
// three ways: cut while the request is sent, cut after a random part of the answer, or read
// whole and checked.
void cuttingClient(int port, std::uint64_t seed, const std::vector<exchange_kind>& kinds,
                   clock_type::time_point until, findings& seen) {
    std::mt19937_64 random(seed);
    for (int i = 0; i < exchangesPerThread && clock_type::now() < until; ++i) {
        if (seen.serverGone) return;
        const exchange_kind& kind =
            kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random)];
        const int ending = std::uniform_int_distribution<int>(0, 9)(random);
        seen.exchanges++;
        if (ending >= 8) {
            // Whole answers, checked, on a client that reads as a client does.
            corvane::testing::http_client whole(port);
            if (!whole.connected()) {
                seen.serverGone = true;
                return;
            }
            const std::string_view request = kind.request;
            const bool sent = kind.splitAt == 0 ? whole.send(request)
                                                : whole.send(request.substr(0, kind.splitAt)) &&
                                                      whole.send(request.substr(kind.splitAt));
            std::string wrong =
                sent ? wrongAnswer(kind, whole.readAnswer()) : "the request could not be sent";
            if (wrong.empty() && !kind.second.empty())
                wrong = wrongAnswer({"", kind.second}, whole.readAnswer());
            if (!wrong.empty()) seen.add(std::string(kind.name) + ": " + wrong);
            seen.completed++;
            continue;
        }
        // A small window keeps the server's sends partial; 0 takes the system's.
        const int window = std::uniform_int_distribution<int>(0, 1)(random) ? 4096 : 0;
        raw_client client(port, window);
        if (client.fd < 0) {
            seen.serverGone = true;
            return;
        }
        const int how = std::uniform_int_distribution<int>(0, 3)(random);
        if (ending < 3) {
            client.send(
                std::string_view(kind.request).substr(0, cutPoint(random, kind.request.size())));
        } else if (client.send(kind.request)) {
            client.read(cutPoint(random, kind.answerSize));
        }
        client.cut(how);
    }
}

// Many connections with answers on their way, closed all at once, as a load generator does at
// the end of its run.
void endOfRun(int port, std::mt19937_64& random, const std::vector<exchange_kind>& kinds,
              findings& seen) {
    std::vector<std::unique_ptr<raw_client>> clients;
    for (int c = 0; c < endOfRunConnections; ++c) {
        auto client = std::make_unique<raw_client>(port, c % 2 ? 4096 : 0);
        if (client->fd < 0) {
            seen.serverGone = true;
            return;
        }
        // Two requests in a row: of the GETs, kinds 2 (a momentary body) to 6 (the redirect), or
        // a short POST (kinds 1, 9, 12 and 13), whose body is in the same bytes as its head, or
        // a pipelined pair (10 and 11).
        constexpr std::size_t endKinds[] = {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13};
        for (int r = 0; r < 2; ++r) {
            const std::size_t k = endKinds[std::uniform_int_distribution<std::size_t>(
                0, std::size(endKinds) - 1)(random)];
            client->send(kinds[k].request);
        }
        clients.push_back(std::move(client));
    }
    for (auto& client : clients) client->answerArriving();
    for (auto& client : clients) {
        if (std::uniform_int_distribution<int>(0, 1)(random))
            client->readWhatArrived(std::uniform_int_distribution<std::size_t>(1, 2048)(random));
    }
    for (auto& client : clients) client->cut(std::uniform_int_distribution<int>(0, 3)(random));
}

std::uint64_t runSeed() {
    if (const char* given = std::getenv("CORVANE_STRESS_SEED"); given && *given)
        return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

// The cut and end-of-run phases against a server started with `env`, on one CPU; returns with
// the server still running (or a failure recorded).
void cutClientsOnOneCpu(const corvane::testing::environment& env,
                        std::optional<running_server>& started) {
    const std::uint64_t seed = runSeed();
    std::cout << "seed " << seed << " (CORVANE_STRESS_SEED=" << seed << " repeats it)\n";
    ::testing::Test::RecordProperty("seed", std::to_string(seed));

    {
        const one_cpu_for_children pinned;
        ASSERT_GE(pinned.cpu, 0) << "no CPU to pin the server to";
        std::cout << "server on CPU " << pinned.cpu << "\n";
        started.emplace(definitions, env);
    }
    running_server& server = *started;
    ASSERT_EQ(serverCpuCount(server.pid), 1);

    // The states, then each kind's whole answer once, which also makes the shared bodies.
    for (const auto& [path, states] :
         {std::pair{"/short?key=k", &shortStates}, std::pair{"/shared?key=k", &sharedStates},
          std::pair{"/big?key=k", &bigStates}}) {
        const auto stored =
            corvane::testing::roundTrip(server.port, postRequest(path, stateBody(*states)));
        ASSERT_TRUE(stored && stored->status == 200) << path;
    }
    std::vector<exchange_kind> kinds = exchangeKinds();
    for (auto& kind : kinds) {
        corvane::testing::http_client client(server.port);
        ASSERT_TRUE(client.send(kind.request)) << kind.name;
        const auto answer = client.readAnswer();
        ASSERT_EQ(wrongAnswer(kind, answer), "") << kind.name;
        kind.answerSize = answer->raw.size();
        if (kind.second.empty()) continue;
        const auto second = client.readAnswer();
        ASSERT_EQ(wrongAnswer({"", kind.second}, second), "") << kind.name;
        kind.answerSize += second->raw.size();
    }

    findings seen;
    {
        const auto until = clock_type::now() + cutPhaseDeadline;
        std::vector<std::thread> threads;
        for (int t = 0; t < clientThreads; ++t)
            threads.emplace_back(cuttingClient, server.port, seed + static_cast<std::uint64_t>(t),
                                 std::cref(kinds), until, std::ref(seen));
        for (auto& thread : threads) thread.join();
    }
    std::mt19937_64 random(seed ^ 0x5eed);
    const auto until = clock_type::now() + endOfRunDeadline;
    for (int round = 0; round < endOfRunRounds && clock_type::now() < until; ++round) {
        if (seen.serverGone) break;
        endOfRun(server.port, random, kinds, seen);
    }
    std::cout << seen.exchanges << " cut or checked exchanges, " << seen.completed
              << " read whole\n";

    // The server is still there, answers every kind right, and its log shows no fault.
    const std::string ended = howItEnded(server.pid);
    ASSERT_EQ(ended, "") << "the server is gone; its log:\n" << server.log().substr(0, 4000);
    EXPECT_FALSE(seen.serverGone) << "a connection was refused during the load";
    for (const auto& kind : kinds) {
        corvane::testing::http_client client(server.port);
        ASSERT_TRUE(client.send(kind.request)) << kind.name;
        EXPECT_EQ(wrongAnswer(kind, client.readAnswer()), "") << kind.name;
        if (!kind.second.empty()) {
            EXPECT_EQ(wrongAnswer({"", kind.second}, client.readAnswer()), "") << kind.name;
        }
    }
    for (const std::string& wrong : seen.wrong) ADD_FAILURE() << "during the load: " << wrong;
    corvane::testing::expectServerHealthy(server);
}

TEST(CutClientsStress, ClientsCutAtRandomPointsNeverEndTheServerOnOneCpu) {
    std::optional<running_server> server;
    cutClientsOnOneCpu({}, server);
}

// The same with the states on disk, where every change's answer waits for its write: then a
// kill -9 and a restart on the same directory show every acknowledged state.
TEST(CutClientsStress, ClientsCutAtRandomPointsWithStatesOnDiskLoseNothingAcknowledged) {
    corvane::testing::temp_dir states;
    const corvane::testing::environment env{
        {"WEBHOOK_STATE_DIR", (states.path / "states").string()}};
    {
        std::optional<running_server> server;
        cutClientsOnOneCpu(env, server);
        if (::testing::Test::HasFatalFailure() || !server) return;
        EXPECT_EQ(server->stop().signal, SIGKILL);
    }
    running_server restarted(definitions, env);
    const auto read = [&](const std::string& target) {
        const auto answer = corvane::testing::roundTrip(restarted.port, getRequest(target));
        return answer ? answer->body : std::string("no answer");
    };
    // The big hook's POSTs, whole or cut, stored its own states again.
    EXPECT_EQ(read("/shared?key=k"), stateBody(sharedStates));
    EXPECT_EQ(read("/big?key=k"), bigBody);
    // A POSTed 9 may be waiting in the momentary switch, or was reported and reset.
    const std::string shortBody = read("/short?key=k");
    EXPECT_TRUE(shortBody == stateBody(shortStates) || shortBody == "[9,5,-6]\n") << shortBody;
    corvane::testing::expectServerHealthy(restarted);
}

}  // namespace
