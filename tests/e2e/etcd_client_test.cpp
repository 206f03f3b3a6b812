// The etcd client against a three-member cluster on loopback: its calls, its watch, its deadline
// and failover when a member dies or stops, and TLS with client certificates.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/states/etcd/etcd_watch.hpp"
#include "tests/support/etcd_calls.hpp"
#include "tests/support/etcd_cluster.hpp"
#include "tests/support/throwaway_ca.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts a cluster of its own and drives a client through putNow, getNow, txnNow and
// rangeNow, which give back a gRPC status beside the response. Revisions tie the steps together:
// the header revision of one answer is kept and compared with the mod revision of a later read or
// watch event. In the watch tests the handlers fill a watch_log under its mutex while the test
// thread waits on its condition variable. Those handlers hold the log's address, so the log is
// declared before the watch and destroyed after it.
TEST(EtcdClient, PutsReadsAndComparesOnTheModRevision) {
    etcd_cluster cluster;
    etcd_client client(cluster.clientOptions());
    const auto put = putNow(client, "k", "one");
    ASSERT_TRUE(put.status.ok()) << put.status.error_message();
    const std::int64_t written = put.response.header().revision();

    const auto read = getNow(client, "k");
    ASSERT_TRUE(read.status.ok());
    ASSERT_EQ(read.response.kvs_size(), 1);
    EXPECT_EQ(read.response.kvs(0).value(), "one");
    // etcd stamps a key with the revision of the transaction that last wrote it, so with no write
    // in between it equals the put's header revision.
    EXPECT_EQ(read.response.kvs(0).mod_revision(), written);

    // Compare-and-swap on the mod revision: the first wins, the stale second one is told why.
    for (const bool stale : {false, true}) {
        etcdserverpb::TxnRequest txn;
        auto* compare = txn.add_compare();
        compare->set_key("k");
        compare->set_target(etcdserverpb::Compare::MOD);
        compare->set_result(etcdserverpb::Compare::EQUAL);
        // Both rounds compare with the first put's revision. Round one matches, writes "two" and
        // thereby moves the key's mod revision on, so the same number no longer matches in round
        // two.
        compare->set_mod_revision(written);
        auto* then = txn.add_success()->mutable_request_put();
        then->set_key("k");
        then->set_value(stale ? "three" : "two");
        // Reading the key in the failure branch hands the loser the current value from the same
        // transaction, without a second call.
        txn.add_failure()->mutable_request_range()->set_key("k");
        const auto outcome = txnNow(client, txn);
        // A compare that fails is still an OK call; only succeeded() tells which branch ran.
        ASSERT_TRUE(outcome.status.ok());
        EXPECT_EQ(outcome.response.succeeded(), !stale);
        if (stale) {
            ASSERT_EQ(outcome.response.responses_size(), 1);
            EXPECT_EQ(outcome.response.responses(0).response_range().kvs(0).value(), "two");
        }
    }
}

// The store's batches lean on nested transactions: one commit in which each key's compare
// decides its own put, and etcd's limit of operations in one transaction.
TEST(EtcdClient, NestedTransactionsDecideEachKeyOnItsOwnInOneCommit) {
    etcd_cluster cluster;
    etcd_client client(cluster.clientOptions());
    ASSERT_TRUE(putNow(client, "n/stale", "x").status.ok());
    // Wraps one key's compare, put and fallback read in an inner transaction. A mod revision of 0
    // matches only a key that does not exist, so passing 0 means "create, never overwrite".
    const auto nested = [](const std::string& key, std::int64_t modRevision) {
        etcdserverpb::RequestOp op;
        auto* inner = op.mutable_request_txn();
        auto* compare = inner->add_compare();
        compare->set_key(key);
        compare->set_target(etcdserverpb::Compare::MOD);
        compare->set_result(etcdserverpb::Compare::EQUAL);
        compare->set_mod_revision(modRevision);
        auto* put = inner->add_success()->mutable_request_put();
        put->set_key(key);
        put->set_value("new");
        inner->add_failure()->mutable_request_range()->set_key(key);
        return op;
    };
    // 127 operations in one level are taken here (3.4.23), 128 refused.
    const int nestedCount = 127;
    etcdserverpb::TxnRequest txn;
    for (int i = 0; i < nestedCount - 1; ++i)
        *txn.add_success() = nested("n/" + std::to_string(i), 0);
    *txn.add_success() = nested("n/stale", 0);  // written already: its compare fails
    // The outer transaction has no compare of its own, so its success list runs whatever the inner
    // ones decide.
    const auto outcome = txnNow(client, txn);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
    ASSERT_TRUE(outcome.response.succeeded());
    ASSERT_EQ(outcome.response.responses_size(), nestedCount);
    for (int i = 0; i < nestedCount - 1; ++i)
        EXPECT_TRUE(outcome.response.responses(i).response_txn().succeeded());
    // Responses keep the order of the operations, so the stale key, added last, is at index 126.
    const auto& stale = outcome.response.responses(nestedCount - 1).response_txn();
    EXPECT_FALSE(stale.succeeded());
    EXPECT_EQ(stale.responses(0).response_range().kvs(0).value(), "x");
    const auto read = getNow(client, "n/5");
    // All puts of one transaction share its revision; a separate commit for n/5 would show another
    // number here.
    EXPECT_EQ(read.response.kvs(0).mod_revision(), outcome.response.header().revision());

    *txn.add_success() = nested("n/one-too-many", 0);
    // The request now holds 128 operations. Failed compares on the keys written above would leave
    // the status OK, so they cannot explain an error here.
    EXPECT_FALSE(txnNow(client, txn).status.ok());
}

// Many calls at once from several threads, each answered.
TEST(EtcdClient, AnswersEveryCallOfManyAtOnce) {
    etcd_cluster cluster;
    etcd_client client(cluster.clientOptions());
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it; the rest is shared
        // by reference, which holds because the threads are joined before those locals go.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                etcdserverpb::RangeRequest request;
                request.set_key("k/");
                // The range end is exclusive and '0' follows '/' in ASCII, so this covers exactly
                // the keys starting with "k/".
                request.set_range_end("k0");
                // Far above what the 8 * 300 = 2400 puts can reach, so the range finds nothing; an
                // empty result must still come back as OK.
                request.set_min_mod_revision(1000000);
                if (!rangeNow(client, request).status.ok()) ++failed;
                if (!putNow(client, "k/" + std::to_string(t), std::to_string(i)).status.ok())
                    ++failed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
}

// Collects a watch's events and its end.
struct watch_log {
    // Guards the fields below, which the handlers write while the test thread reads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::int64_t>> events;  // value, mod revision
    bool created = false;
    bool ended = false;
    grpc::Status endStatus;

    etcd_watch_handlers handlers() {
        return {[this](etcdserverpb::WatchResponse& response) {
                    std::lock_guard guard(lock);
                    if (response.created()) created = true;
                    for (const auto& event : response.events()) {
                        events.emplace_back(event.kv().value(), event.kv().mod_revision());
                    }
                    changed.notify_all();
                },
                [this](const grpc::Status& status) {
                    std::lock_guard guard(lock);
                    ended = true;
                    endStatus = status;
                    changed.notify_all();
                }};
    }
    // The condition runs with the lock held, so it may read the fields directly but must not lock
    // again. It is checked before the first wait, so a change that came earlier is not missed.
    // False means the bound passed without it.
    template <typename Ready>
    bool waitFor(Ready ready, std::chrono::seconds bound = 20s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, bound, ready);
    }
};

TEST(EtcdClient, WatchTellsEveryChangeInOrderAndEndsWhenCancelled) {
    etcd_cluster cluster;
    etcd_client client(cluster.clientOptions());
    watch_log log;
    etcdserverpb::WatchCreateRequest create;
    create.set_key("w/");
    create.set_range_end("w0");
    etcd_watch watch = etcd_watch::open(client, 1, create, log.handlers());
    // No start revision is set, so the watch begins at the present; a put sent before it is
    // created could go unreported.
    ASSERT_TRUE(log.waitFor([&] { return log.created; }));
    std::vector<std::int64_t> revisions;
    for (int i = 0; i < 20; ++i) {
        // Cycling through w/0, w/1 and w/2 checks the order across keys, not just within one: i =
        // 7 writes "7" to w/1.
        const auto put = putNow(client, "w/" + std::to_string(i % 3), std::to_string(i));
        ASSERT_TRUE(put.status.ok());
        revisions.push_back(put.response.header().revision());
    }
    ASSERT_TRUE(putNow(client, "x", "outside the range").status.ok());
    ASSERT_TRUE(log.waitFor([&] { return log.events.size() >= 20; }));
    {
        // The watch is still open and its handler may append, so the events are read under the
        // lock.
        std::lock_guard guard(log.lock);
        ASSERT_EQ(log.events.size(), 20u);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(log.events[i].first, std::to_string(i));
            EXPECT_EQ(log.events[i].second, revisions[i]);
        }
    }
    watch.cancel();
    EXPECT_TRUE(log.waitFor([&] { return log.ended; }));
}

TEST(EtcdClient, WatchEndsWhenItsMemberDies) {
    etcd_cluster cluster;
    etcd_client client(cluster.clientOptions());
    watch_log log;
    etcdserverpb::WatchCreateRequest create;
    create.set_key("w");
    etcd_watch watch = etcd_watch::open(client, 2, create, log.handlers());
    ASSERT_TRUE(log.waitFor([&] { return log.created; }));
    // The same index the watch was opened with.
    cluster.kill9(2);
    EXPECT_TRUE(log.waitFor([&] { return log.ended; }));
}

// A call to a member that died or stopped ends by its deadline with an error worth retrying, and
// moves the client to the next member, which answers.
TEST(EtcdClient, FailsOverFromADeadOrStoppedMemberWithinItsDeadline) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "SIGSTOP" : "kill -9");
        // A fresh cluster for each round, since the first one leaves a member dead.
        etcd_cluster cluster;
        etcd_client_options options = cluster.clientOptions();
        // A stopped process keeps its connections open without answering, so only the deadline can
        // end a call to it.
        options.callDeadline = 1s;
        etcd_client client(options);
        // The faults below hit member 0, so the test means something only if the client starts
        // there.
        ASSERT_EQ(client.preferred(), 0u);
        if (paused) {
            cluster.pause(0);
        } else {
            cluster.kill9(0);
        }
        const auto started = std::chrono::steady_clock::now();
        const auto failed = getNow(client, "k");
        EXPECT_FALSE(failed.status.ok());
        EXPECT_TRUE(etcdRetryable(failed.status)) << failed.status.error_message();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(client.preferred(), 1u);
        // The two others still form a quorum (after an election, if the dead one led).
        bool answered = false;
        // Puts may fail while a new leader is elected; repeating one is harmless because it writes
        // the same value.
        for (int attempt = 0; attempt < 40 && !answered; ++attempt) {
            answered = putNow(client, "k", "v").status.ok();
        }
        EXPECT_TRUE(answered);
        if (paused) cluster.resume(0);
    }
}

TEST(EtcdClient, SpeaksTlsWithAClientCertificateTheClusterChecks) {
    throwaway_ca ca;
    etcd_cluster_options tlsOptions;
    tlsOptions.serverCert = ca.serverCert.string();
    tlsOptions.serverKey = ca.serverKey.string();
    tlsOptions.ca = ca.caCert.string();
    tlsOptions.clientCert = ca.clientCert.string();
    tlsOptions.clientKey = ca.clientKey.string();
    etcd_cluster cluster(tlsOptions);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(cluster.endpoints().rfind("https://", 0), 0u);
    {
        // Shows that the cluster does answer a matching certificate, so the refusals below are not
        // just a cluster that is down.
        etcd_client client(cluster.clientOptions());
        const auto put = putNow(client, "k", "v");
        EXPECT_TRUE(put.status.ok()) << put.status.error_message();
    }
    // A certificate of another authority, or none, is refused.
    for (const bool stranger : {true, false}) {
        etcd_client_options options = cluster.clientOptions();
        options.tls.certPem = stranger ? readFile(ca.strangerCert) : "";
        options.tls.keyPem = stranger ? readFile(ca.strangerKey) : "";
        etcd_client client(options);
        EXPECT_FALSE(putNow(client, "k", "v").status.ok());
    }
    // A client that does not trust the members' authority refuses them.
    etcd_client_options untrusting = cluster.clientOptions();
    // Only the authority is swapped and the client's own certificate stays valid, so the failure
    // comes from the client's check of the members.
    untrusting.tls.caPem = readFile(ca.dir.path / "stranger-ca.crt");
    etcd_client client(untrusting);
    EXPECT_FALSE(putNow(client, "k", "v").status.ok());
}

}  // namespace
}  // namespace corvane::testing
