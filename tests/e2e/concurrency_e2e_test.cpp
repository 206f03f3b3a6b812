// Concurrent GETs and POSTs on one hook over many connections: no torn body, no momentary value
// reported twice, and no effect on another hook.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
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
using corvane::testing::postRequest;
using corvane::testing::running_server;

// Runs writers and readers against one hook at the same time, each thread on its own connection
// and with one request outstanding at a time. Every POST fills all switches with a single value
// that no other POST uses, so a reader can recognise a mixed state from one body alone. The
// threads gather problems and momentary values under a shared lock, and the main thread judges
// them after joining. A second hook that nobody writes to shows whether anything leaked across.
constexpr int switches = 32;
constexpr int writers = 4;
constexpr int readers = 4;
constexpr int rounds = 250;

// The count of 32 has to match the constant above: the writers send that many values and the
// readers reject a body of any other length.
const std::string definitions = R"(- name: busy
  path: busy
  secret_key: busy-key
  num_switches: 32
  momentary_switches: [0]
- name: quiet
  path: quiet
  secret_key: quiet-key
  num_switches: 2
)";

// Builds an array with the same value in each place, so 7 gives [7,7,...,7].
std::string stateBody(std::int64_t value) {
    std::string body = "[";
    for (int i = 0; i < switches; ++i) body += (i ? "," : "") + std::to_string(value);
    return body + "]";
}

TEST(ConcurrencyEndToEnd, GetsAndPostsOnOneHookNeverInterleave) {
    running_server server(definitions);
    std::mutex seenLock;
    // A multiset keeps duplicates, which are exactly what the final check looks for.
    std::multiset<std::int64_t> reportedMomentary;
    std::vector<std::string> problems;
    auto problem = [&](std::string text) {
        std::lock_guard guard(seenLock);
        problems.push_back(std::move(text));
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            http_client client(server.port);
            for (int i = 0; i < rounds; ++i) {
                // Values never repeat: writer 2 starts at 200001 and ends at 200250, far below the
                // 300001 of writer 3. The added 1 keeps writer 0 from sending 0, which would look
                // like a reset switch.
                const std::string body = stateBody(w * 100000 + i + 1);
                if (!client.send(postRequest("/busy?key=busy-key", body)))
                    return problem("a POST could not be sent");
                const auto answer = client.readAnswer();
                // The first failure ends this thread, and the other threads carry on.
                if (!answer || answer->status != 200) return problem("a POST failed");
            }
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            http_client client(server.port);
            for (int i = 0; i < rounds; ++i) {
                if (!client.send(getRequest("/busy?key=busy-key")))
                    return problem("a GET could not be sent");
                const auto answer = client.readAnswer();
                if (!answer || answer->status != 200) return problem("a GET failed");
                const auto parsed = corvane::testing::parseStateBody(answer->body);
                if (!parsed || parsed->size() != switches)
                    return problem("malformed body " + answer->body);
                const std::vector<std::int64_t>& values = *parsed;
                // Every POST writes one value everywhere, so the others agree, and the momentary
                // switch shows that value or its reset to 0.
                for (int s = 2; s < switches; ++s)
                    if (values[s] != values[1]) return problem("torn body " + answer->body);
                if (values[0] != 0 && values[0] != values[1])
                    return problem("torn body " + answer->body);
                // A 0 means that another GET took the value first or that nothing was stored yet,
                // so only other values count as reported.
                if (values[0] != 0) {
                    std::lock_guard guard(seenLock);
                    reportedMomentary.insert(values[0]);
                }
            }
        });
    }
    // After the joins no thread touches the two containers, so they are read below without the
    // lock.
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(problems, std::vector<std::string>{});
    // Each momentary value may reach one reader at most. Some are never seen, because a later POST
    // can overwrite them before a GET arrives.
    for (std::int64_t value : reportedMomentary)
        EXPECT_EQ(reportedMomentary.count(value), 1u) << "momentary value " << value;
    http_client client(server.port);
    ASSERT_TRUE(client.send(getRequest("/quiet?key=quiet-key")));
    const auto quiet = client.readAnswer();
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->body, "[0,0]\n");
    EXPECT_EQ(corvane::testing::settledLog(server, "/busy", "busy"), "");
}

}  // namespace
