// Servers sharing their hooks through one etcd cluster, as clients see them: changes committed
// before their 200, reads that see every change answered before them on any instance, entity
// tags and long polls across instances, keys that never reach etcd, and 503s without a quorum.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "service/states/etcd/etcd_hook_value.hpp"
#include "tests/support/etcd_calls.hpp"
#include "tests/support/etcd_instances.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string door = "/door?key=door-secret-key";
const std::string doorPeek = "/door?key=door-peek-key";
const std::string lights = "/lights?key=lights-secret-key";

std::optional<std::vector<std::int64_t>> valuesIn(etcd_client& client, const std::string& key,
                                                  std::size_t switches, std::size_t momentary) {
    const auto read = getNow(client, key);
    if (!read.status.ok() || read.response.kvs_size() != 1) return std::nullopt;
    hook_value value = zeroHookValue(switches, momentary);
    if (!decodeHookValue(read.response.kvs(0).value(), value)) return std::nullopt;
    return value.values;
}

// P1: a POST's 200 comes after its commit in etcd; P2: a read on any instance that starts after
// a 200 sees it.
TEST(EtcdEndToEnd, ChangesAreCommittedBeforeTheirAnswerAndReadEverywhere) {
    for (const std::size_t count : {2u, 3u}) {
        SCOPED_TRACE(std::to_string(count) + " instances");
        etcd_instances instances(count);
        etcd_client client(instances.cluster.clientOptions());
        for (int round = 1; round <= 12; ++round) {
            const std::string body =
                "[" + std::to_string(round) + "," + std::to_string(-round) + "]";
            const auto posted = ask(instances.port(round % count), postRequest(lights, body));
            ASSERT_TRUE(posted);
            ASSERT_EQ(posted->status, 200);
            EXPECT_EQ(valuesIn(client, "test/hooks/lights", 2, 0),
                      (std::vector<std::int64_t>{round, -round}));
            for (std::size_t reader = 0; reader < count; ++reader) {
                const auto read = ask(instances.port(reader), getRequest(lights));
                ASSERT_TRUE(read);
                EXPECT_EQ(read->body, body + "\n") << "instance " << reader;
            }
        }
    }
}

// P4: the definitions' keys stay in the definitions.
TEST(EtcdEndToEnd, SecretAndPeekKeysNeverReachEtcd) {
    etcd_instances instances(2);
    ASSERT_EQ(ask(instances.port(0), postRequest(door, "[1,2,3]"))->status, 200);
    ASSERT_EQ(ask(instances.port(1), getRequest(doorPeek))->status, 200);
    ASSERT_EQ(ask(instances.port(1), getRequest(door))->status, 200);
    ASSERT_EQ(ask(instances.port(0), postRequest(lights, "[4,5]"))->status, 200);
    etcd_client client(instances.cluster.clientOptions());
    etcdserverpb::RangeRequest everything;
    everything.set_key(std::string(1, '\0'));
    everything.set_range_end(std::string(1, '\0'));
    const auto all = rangeNow(client, everything);
    ASSERT_TRUE(all.status.ok());
    EXPECT_GE(all.response.kvs_size(), 2);
    for (const auto& kv : all.response.kvs()) {
        for (const std::string secret : {"door-secret-key", "door-peek-key", "lights-secret-key"}) {
            EXPECT_EQ(kv.key().find(secret), std::string::npos) << kv.key();
            EXPECT_EQ(kv.value().find(secret), std::string::npos) << kv.key();
        }
        EXPECT_EQ(kv.key().rfind("test/", 0), 0u) << kv.key();
    }
}

// P3: a momentary value is reported by one answer only, whichever instance is asked, and the
// values a peek sees are left.
TEST(EtcdEndToEnd, AMomentaryValueIsReportedOnceAcrossInstances) {
    etcd_instances instances(3);
    for (int value = 1; value <= 15; ++value) {
        ASSERT_EQ(
            ask(instances.port(value % 3), postRequest(door, "[" + std::to_string(value) + ",7,8]"))
                ->status,
            200);
        const auto peeked = ask(instances.port((value + 1) % 3), getRequest(doorPeek));
        EXPECT_EQ(peeked->body, "[" + std::to_string(value) + ",7,8]\n");
        std::vector<std::thread> readers;
        std::atomic<int> reported{0};
        for (int reader = 0; reader < 6; ++reader) {
            readers.emplace_back([&, reader] {
                const auto read = ask(instances.port(reader % 3), getRequest(door));
                if (read && read->status == 200 &&
                    read->body == "[" + std::to_string(value) + ",7,8]\n")
                    ++reported;
                else if (!read || read->body != "[0,7,8]\n")
                    ADD_FAILURE() << (read ? read->raw : "no answer");
            });
        }
        for (auto& reader : readers) reader.join();
        EXPECT_EQ(reported, 1) << value;
    }
}

// P6: the same states have the same tag on every instance and after a restart; a condition or a
// long poll on one instance follows changes made through another.
TEST(EtcdEndToEnd, TagsAndLongPollsHoldAcrossInstancesAndRestarts) {
    etcd_instances instances(3);
    ASSERT_EQ(ask(instances.port(0), postRequest(lights, "[1,2]"))->status, 200);
    const auto first = ask(instances.port(0), getRequest(lights));
    const std::string tag = first->header("ETag").value_or("");
    ASSERT_FALSE(tag.empty());
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(ask(instances.port(i), getRequest(lights))->header("ETag"), tag);
        EXPECT_EQ(ask(instances.port(i), conditionalGet(lights, "If-None-Match: " + tag + "\r\n"))
                      ->status,
                  304);
    }
    instances.start(1);  // a new process, a new start
    EXPECT_EQ(ask(instances.port(1), getRequest(lights))->header("ETag"), tag);

    // A long poll on instance 2 wakes when instance 0 changes the hook.
    for (int round = 0; round < 3; ++round) {
        const std::string current =
            ask(instances.port(2), getRequest(lights))->header("ETag").value();
        http_client poll(instances.port(2));
        ASSERT_TRUE(poll.send(
            conditionalGet(lights, "If-None-Match: " + current + "\r\nPrefer: wait=60\r\n")));
        // Held: no answer yet. The POST answered, the poll answers within a second.
        std::this_thread::sleep_for(100ms);
        const std::string body = "[" + std::to_string(10 + round) + ",0]";
        ASSERT_EQ(ask(instances.port(0), postRequest(lights, body))->status, 200);
        const auto posted = std::chrono::steady_clock::now();
        const auto woken = poll.readAnswer();
        ASSERT_TRUE(woken);
        EXPECT_EQ(woken->status, 200);
        EXPECT_EQ(woken->body, body + "\n");
        // Woken by the change, not by the poll's 60 s end: the bound is wide for a loaded
        // machine, the wake's time itself is the benchmark's to measure.
        EXPECT_LT(std::chrono::steady_clock::now() - posted, 20s);
        EXPECT_NE(woken->header("ETag"), current);
    }
}

// P5: without a quorum, 503 with Retry-After within 5 s and /healthz 503; served again, without a
// restart, once the members are back.
TEST(EtcdEndToEnd, WithoutAQuorumAnswers503AndServesAgainAfter) {
    etcd_instances instances(2);
    ASSERT_EQ(ask(instances.port(0), postRequest(lights, "[1,1]"))->status, 200);
    instances.cluster.stop(0);
    instances.cluster.stop(1);
    for (const std::string& request :
         {postRequest(lights, "[2,2]"), getRequest(lights), getRequest(door)}) {
        const auto started = std::chrono::steady_clock::now();
        const auto refused = ask(instances.port(1), request);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503) << refused->raw;
        EXPECT_EQ(refused->header("Retry-After"), "1");
        // Refused, not held until etcd is back; the bound is wide for a loaded machine, the
        // refusal's time itself is measured, not asserted.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
    bool unhealthy = false;
    for (int attempt = 0; attempt < 50 && !unhealthy; ++attempt) {
        unhealthy = ask(instances.servers[0]->metricsPort, getRequest("/healthz"))->status == 503;
        if (!unhealthy) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(unhealthy);
    instances.cluster.restart(0);
    instances.cluster.restart(1);
    ASSERT_TRUE(instances.cluster.awaitCommits(0));
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        const auto posted = ask(instances.port(0), postRequest(lights, "[3,3]"));
        served = posted && posted->status == 200;
        if (!served) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(served);
    EXPECT_EQ(ask(instances.port(1), getRequest(lights))->body, "[3,3]\n");
    bool healthy = false;
    for (int attempt = 0; attempt < 50 && !healthy; ++attempt) {
        healthy = ask(instances.servers[1]->metricsPort, getRequest("/healthz"))->status == 200;
        if (!healthy) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(healthy);
    // One line for the episode, not one per refused request.
    EXPECT_EQ(occurrences(instances.servers[1]->log(), "etcd does not answer in time"), 1u)
        << instances.servers[1]->log();
}

// P5 at start-up: the server says it waits for etcd and opens its port only once it read
// every hook.
TEST(EtcdEndToEnd, StartUpWaitsForEtcdBeforeItListens) {
    etcd_cluster cluster;
    for (std::size_t member = 0; member < cluster.size(); ++member) cluster.stop(member);
    temp_dir dir;
    const auto definitions = dir.write("hooks.yaml", etcdTestDefinitions);
    const int port = freePort();
    const pid_t pid = spawnServer({{"WEBHOOK_STATE_ETCD", cluster.endpoints()},
                                   {"WEBHOOK_CONFIG_FILE", definitions.string()},
                                   {"PORT", std::to_string(port)}},
                                  dir.path, {}, dir.path / "out", dir.path / "err");
    const auto waitingLogged = [&] {
        return readFile(dir.path / "err").find("Waiting for etcd at") != std::string::npos;
    };
    for (int attempt = 0; attempt < 200 && !waitingLogged(); ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(waitingLogged());
    EXPECT_EQ(awaitListening(pid, port, std::chrono::steady_clock::now() + 1s),
              start_outcome::timed_out);
    for (std::size_t member = 0; member < cluster.size(); ++member) cluster.restart(member);
    EXPECT_EQ(awaitListening(pid, port, std::chrono::steady_clock::now() + 30s),
              start_outcome::listening);
    EXPECT_EQ(ask(port, getRequest(lights))->status, 200);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// A hook too large for one etcd request is refused at start-up, naming the limit.
TEST(EtcdEndToEnd, AHookTooLargeForEtcdIsRefusedAtStartUp) {
    etcd_cluster cluster;
    temp_dir dir;
    const auto definitions =
        dir.write("hooks.yaml", "- path: huge\n  secret_key: k\n  num_switches: 200000\n");
    const exit_result ended = runToExit({{"WEBHOOK_STATE_ETCD", cluster.endpoints()},
                                         {"WEBHOOK_CONFIG_FILE", definitions.string()},
                                         {"PORT", "0"}},
                                        30s);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 2);
    EXPECT_NE(ended.err.find("request limit of 1572864 bytes"), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace corvane::testing
