// Calls of the asynchronous etcd client made and waited for, for tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "service/states/etcd/etcd_client.hpp"

namespace corvane::testing {

// Turns the etcd client's callback calls into blocking ones that return the status and response
// together. The typed helpers hand awaitEtcd a function that starts the call; it sleeps until the
// callback has stored the outcome. The callback must run on another thread, since the calling one
// is blocked meanwhile.
template <typename Response>
struct etcd_outcome {
    grpc::Status status;
    Response response;
};

// Starts a call with the callback it is given and waits for its end (every call has a deadline).
template <typename Response, typename Start>
etcd_outcome<Response> awaitEtcd(Start start) {
    std::mutex lock;
    std::condition_variable doneSignal;
    bool done = false;
    etcd_outcome<Response> outcome;
    // The callback refers to locals of this function, which is sound because the function does not
    // return before done is set.
    start([&](const grpc::Status& status, Response& response) {
        std::lock_guard guard(lock);
        outcome.status = status;
        outcome.response = std::move(response);
        done = true;
        // Notified with the lock still held: otherwise the waiter could see done, return and
        // destroy the condition variable while it is being notified.
        doneSignal.notify_all();
    });
    std::unique_lock guard(lock);
    // The predicate covers a callback that ran before the wait began, as well as spurious
    // wake-ups.
    doneSignal.wait(guard, [&] { return done; });
    return outcome;
}

inline etcd_outcome<etcdserverpb::RangeResponse> rangeNow(
    etcd_client& client, const etcdserverpb::RangeRequest& request) {
    return awaitEtcd<etcdserverpb::RangeResponse>(
        [&](auto done) { client.range(request, std::move(done)); });
}

inline etcd_outcome<etcdserverpb::PutResponse> putNow(etcd_client& client, const std::string& key,
                                                      const std::string& value) {
    etcdserverpb::PutRequest request;
    request.set_key(key);
    request.set_value(value);
    return awaitEtcd<etcdserverpb::PutResponse>(
        [&](auto done) { client.put(request, std::move(done)); });
}

inline etcd_outcome<etcdserverpb::TxnResponse> txnNow(etcd_client& client,
                                                      const etcdserverpb::TxnRequest& request) {
    return awaitEtcd<etcdserverpb::TxnResponse>(
        [&](auto done) { client.txn(request, std::move(done)); });
}

inline etcd_outcome<etcdserverpb::StatusResponse> statusNow(etcd_client& client,
                                                            std::size_t member) {
    return awaitEtcd<etcdserverpb::StatusResponse>(
        [&](auto done) { client.status(member, std::move(done)); });
}

// A linearizable read of one key.
inline etcd_outcome<etcdserverpb::RangeResponse> getNow(etcd_client& client,
                                                        const std::string& key) {
    etcdserverpb::RangeRequest request;
    // With no range end set the request covers this key alone, and with serializable left false
    // the read needs a quorum. A key that does not exist still gives an OK status, with no
    // entries.
    request.set_key(key);
    return rangeNow(client, request);
}

}  // namespace corvane::testing
