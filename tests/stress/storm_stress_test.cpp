// Clients that give up: a storm of connections opened at once while kept connections load the
// server, each taken and answered or let go, cut at random points and at the end of the load; and
// requests cut at every byte.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
using corvane::testing::parseStateBody;
using corvane::testing::postRequest;
using corvane::testing::problem_list;
using corvane::testing::running_server;

const std::string definitions = "- name: s\n  path: s\n  secret_key: k\n  num_switches: 3\n";

// What a storm client does once connected. Most want their answer; the others give up at a
// point of their own: before sending, inside the head, inside the body, before reading the
// answer or inside it, by an orderly close or by a reset.
enum class fate { answered, silent, cut_head, cut_body, unread, half_read };

fate drawFate(std::mt19937& random) {
    const int draw = std::uniform_int_distribution<int>(0, 19)(random);
    if (draw < 10) return fate::answered;
    static constexpr fate cuts[] = {fate::silent, fate::cut_head, fate::cut_body, fate::unread,
                                    fate::half_read};
    return cuts[draw % 5];
}

void giveUp(http_client& client, std::mt19937& random) {
    if (std::bernoulli_distribution(0.5)(random)) {
        client.reset();
    } else {
        ::close(client.fd);
        client.fd = -1;
    }
}

// Kept connections that GET and POST until told to stop, then each leaves inside a request.
struct load {
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable progress;
    int answered = 0;  // guarded by lock
    std::vector<std::thread> threads;

    void start(int port, problem_list& problems, unsigned seed) {
        for (int c = 0; c < 4; ++c) {
            threads.emplace_back([this, port, &problems, seed, c] {
                std::mt19937 random(seed + 1000 + static_cast<unsigned>(c));
                http_client client(port);
                for (std::int64_t i = 0; !stop; ++i) {
                    const std::string body =
                        "[" + std::to_string(c) + "," + std::to_string(i) + "]";
                    const std::string request =
                        i % 2 ? getRequest("/s?key=k") : postRequest("/s?key=k", body);
                    if (!client.send(request)) return problems.add("a kept connection failed");
                    const auto answer = client.readAnswer();
                    if (!answer || answer->status != 200)
                        return problems.add("a kept connection got no 200 answer");
                    if (i % 2 && !parseStateBody(answer->body))
                        return problems.add("a malformed body: " + answer->body);
                    const std::lock_guard guard(lock);
                    ++answered;
                    progress.notify_all();
                }
                // Cut at the end of the run, inside a request.
                const std::string request = postRequest("/s?key=k", "[1,2,3]");
                client.send(std::string_view(request).substr(
                    0, std::uniform_int_distribution<std::size_t>(1, request.size() - 1)(random)));
                giveUp(client, random);
            });
        }
    }
    // Waits until the kept connections have had that many answers; false after a minute.
    bool waitFor(int count) {
        std::unique_lock guard(lock);
        return progress.wait_for(guard, std::chrono::seconds(60),
                                 [&] { return answered >= count; });
    }
    void finish() {
        stop = true;
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
    }
    ~load() { finish(); }
};

// Opens its connections all at once with the other storm threads, then leads each to its fate;
// counts the clients that want an answer and those that got it.
void storm(int port, int count, unsigned seed, std::latch& ready, problem_list& problems,
           std::atomic<int>& wanting, std::atomic<int>& answered) {
    std::mt19937 random(seed);
    std::vector<fate> fates;
    for (int i = 0; i < count; ++i) {
        fates.push_back(drawFate(random));
        if (fates.back() == fate::answered) ++wanting;
    }
    ready.arrive_and_wait();
    std::vector<std::unique_ptr<http_client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<http_client>(port));
        if (!clients.back()->connected()) return problems.add("a storm connection failed");
    }
    // First every client sends what it sends, so that the answers are made while others still
    // wait to be taken; then each reads what it reads.
    const std::string get = getRequest("/s?key=k");
    const std::string post = postRequest("/s?key=k", "[7,8,9]");
    for (int i = 0; i < count; ++i) {
        http_client& client = *clients[i];
        std::string_view bytes;
        switch (fates[i]) {
            case fate::silent:
                break;
            case fate::cut_head:
                bytes = std::string_view(get).substr(
                    0, std::uniform_int_distribution<std::size_t>(1, get.size() - 1)(random));
                break;
            case fate::cut_body:
                bytes = std::string_view(post).substr(
                    0, post.size() - std::uniform_int_distribution<std::size_t>(1, 6)(random));
                break;
            default:
                bytes = get;
        }
        if (!bytes.empty() && !client.send(bytes))
            return problems.add("a storm client could not send");
        if (fates[i] != fate::answered && fates[i] != fate::half_read) giveUp(client, random);
    }
    for (int i = 0; i < count; ++i) {
        http_client& client = *clients[i];
        if (fates[i] == fate::half_read) {
            char some[16];
            const auto wanted = std::uniform_int_distribution<std::size_t>(1, sizeof some)(random);
            if (recv(client.fd, some, wanted, 0) <= 0)
                problems.add("a storm client got no answer to read part of");
            giveUp(client, random);
        }
        if (fates[i] != fate::answered) continue;
        const auto answer = client.readAnswer();
        if (!answer || answer->status != 200 || !parseStateBody(answer->body))
            return problems.add("a storm connection got no answer within 30 s");
        ++answered;
    }
}

// The storm against a server that runs on one CPU, or on every CPU the test may use.
void stormWhileLoaded(bool oneCpu) {
    const std::size_t limit = corvane::testing::raiseOwnDescriptorLimit();
    if (limit < 700) GTEST_SKIP() << "this process may open only " << limit << " descriptors";
    const int stormThreads = 8;
    const int perThread = static_cast<int>(std::min<std::size_t>(2000, limit - 300)) / stormThreads;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::optional<running_server> server;
    {
        std::optional<corvane::testing::one_cpu_start> pinned;
        if (oneCpu) pinned.emplace();
        server.emplace(definitions);
    }
    // The connection that found the server ready is gone before the count below.
    ASSERT_TRUE(corvane::testing::waitForSocketCount(server->pid, 1));

    problem_list problems;
    load kept;
    kept.start(server->port, problems, seed);
    ASSERT_TRUE(kept.waitFor(200)) << server->log();

    std::latch ready(stormThreads);
    std::atomic<int> wanting = 0;
    std::atomic<int> answered = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < stormThreads; ++t)
        threads.emplace_back([&, t] {
            storm(server->port, perThread, seed + static_cast<unsigned>(t), ready, problems,
                  wanting, answered);
        });
    for (auto& thread : threads) thread.join();
    kept.finish();
    EXPECT_EQ(problems.texts, std::vector<std::string>{}) << server->log().substr(0, 8000);
    EXPECT_EQ(answered.load(), wanting.load());

    // Every connection, cut or not, has been taken and let go: only the listener is left.
    EXPECT_TRUE(corvane::testing::waitForSocketCount(server->pid, 1))
        << corvane::testing::socketCount(server->pid) << " sockets";
    const auto fresh = corvane::testing::roundTrip(server->port, getRequest("/s?key=k"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_TRUE(parseStateBody(fresh->body)) << fresh->body;
    corvane::testing::expectServerHealthy(*server);
}

TEST(StormStress, ConnectionsOpenedAtOnceAreTakenAndAnsweredOnOneCpu) {
    stormWhileLoaded(true);
}

TEST(StormStress, ConnectionsOpenedAtOnceAreTakenAndAnsweredOnEveryCpu) {
    stormWhileLoaded(false);
}

TEST(StormStress, RequestsCutAtEveryByteLeaveNoConnectionOpen) {
    running_server server(definitions);
    ASSERT_TRUE(corvane::testing::waitForSocketCount(server.pid, 1));
    for (const std::string& request :
         {getRequest("/s?key=k"), postRequest("/s?key=k", "[1,2,3]")}) {
        for (std::size_t cut = 1; cut < request.size(); ++cut) {
            for (const bool reset : {false, true}) {
                http_client client(server.port);
                ASSERT_TRUE(client.send(std::string_view(request).substr(0, cut)));
                // The server has taken these bytes and waits for more when the client leaves.
                ASSERT_TRUE(corvane::testing::waitUntilServerRead(client.fd)) << cut;
                if (reset) {
                    client.reset();
                } else {
                    ::close(client.fd);
                    client.fd = -1;
                }
            }
        }
    }
    // A connection the server went on reading from after its peer had gone would stay open.
    EXPECT_TRUE(corvane::testing::waitForSocketCount(server.pid, 1))
        << corvane::testing::socketCount(server.pid) << " sockets";
    corvane::testing::expectServerHealthy(server);
}

}  // namespace
