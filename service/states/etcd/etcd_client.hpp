// An asynchronous client of an etcd cluster over its gRPC API: one channel per member, a deadline
// on every call, and the next member tried after one that failed to answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "service/states/etcd/etcd_endpoints.hpp"
#include "service/states/etcd/proto/rpc.grpc.pb.h"

namespace corvane {

// The PEM texts of a TLS client: the CA that signed the members' certificates, and this client's
// own certificate and key for a cluster that asks for them (both empty otherwise).
struct etcd_tls {
    std::string caPem;
    std::string certPem;
    std::string keyPem;
};

struct etcd_client_options {
    std::vector<etcd_endpoint> endpoints;
    etcd_tls tls;  // read when the endpoints are https
    // Every call ends by then: a member that lost its quorum may hold a request for seconds.
    std::chrono::milliseconds callDeadline{1000};
};

// Calls end on one of gRPC's threads, which must only hand the outcome on.
template <typename Response>
using etcd_done = std::function<void(const grpc::Status&, Response&)>;

class etcd_client {
public:
    explicit etcd_client(etcd_client_options options);

    void range(const etcdserverpb::RangeRequest& request,
               etcd_done<etcdserverpb::RangeResponse> done);
    void put(const etcdserverpb::PutRequest& request, etcd_done<etcdserverpb::PutResponse> done);
    void txn(const etcdserverpb::TxnRequest& request, etcd_done<etcdserverpb::TxnResponse> done);
    // The status of one member (by its place in the endpoint list), not of the preferred one.
    void status(std::size_t member, etcd_done<etcdserverpb::StatusResponse> done);

    // The member calls go to now, and the channel to a member.
    std::size_t preferred() const { return preferred_.load(std::memory_order_relaxed); }
    std::size_t members() const { return channels_.size(); }
    const std::shared_ptr<grpc::Channel>& channel(std::size_t member) const {
        return channels_[member];
    }
    // After a call to `member` failed in a way another member may not: later calls go to the
    // next member, unless another failure moved on already.
    void failedOver(std::size_t member);

    std::chrono::milliseconds callDeadline() const { return deadline_; }

private:
    template <typename Request, typename Response, typename Call>
    void unary(std::size_t member, const Request& request, etcd_done<Response> done, Call call);

    std::vector<std::shared_ptr<grpc::Channel>> channels_;
    std::vector<std::unique_ptr<etcdserverpb::KV::Stub>> kv_;
    std::vector<std::unique_ptr<etcdserverpb::Maintenance::Stub>> maintenance_;
    std::atomic<std::size_t> preferred_{0};
    std::chrono::milliseconds deadline_;
};

// Whether a failed call may succeed on another member or later (no leader, timed out, member
// gone), rather than being refused for what it asked.
bool etcdRetryable(const grpc::Status& status);

// Whether etcd refused a write because its database reached its space quota.
bool etcdSpaceExceeded(const grpc::Status& status);

}  // namespace corvane
