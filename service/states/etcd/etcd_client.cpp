// Calls to the etcd cluster, each with its deadline, over one channel per member.
#include "service/states/etcd/etcd_client.hpp"

#include "base/log.hpp"

#include <grpc/support/log.h>
#include <grpcpp/security/credentials.h>

#include <mutex>

namespace corvane {

namespace {

std::shared_ptr<grpc::Channel> openChannel(const etcd_endpoint& endpoint, const etcd_tls& tls) {
    grpc::ChannelArguments arguments;
    // etcd refuses pings more often than every 5 s; a dead peer is found by the call deadlines.
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
    // A member back from a restart is reached again within about a second.
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    arguments.SetMaxReceiveMessageSize(-1);
    // Each member on its own connection, even when two share an address.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (endpoint.tls) {
        grpc::SslCredentialsOptions ssl;
        ssl.pem_root_certs = tls.caPem;
        ssl.pem_cert_chain = tls.certPem;
        ssl.pem_private_key = tls.keyPem;
        credentials = grpc::SslCredentials(ssl);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(endpoint.target, credentials, arguments);
    // gRPC 1.51 shares one completion queue among the channels that make callback calls and
    // tears it down with the last of them; a channel made while that teardown runs crashed the
    // process (a reference count gone below zero). So no channel is ever let go: a process makes
    // few of them (one per member per store; tests more).
    static std::mutex keptLock;
    static std::vector<std::shared_ptr<grpc::Channel>> kept;
    std::lock_guard guard(keptLock);
    kept.push_back(channel);
    return channel;
}

// One call in flight: what gRPC needs until the call's end, which lets it go (gRPC makes no
// further use of a unary reactor after OnDone).
template <typename Request, typename Response>
struct unary_call final : grpc::ClientUnaryReactor {
    grpc::ClientContext context;
    Request request;
    Response response;
    std::function<void(const grpc::Status&, Response&)> done;
    std::unique_ptr<unary_call> self;  // this call, until it ended

    void OnDone(const grpc::Status& status) override {
        std::unique_ptr<unary_call> ending = std::move(self);
        done(status, response);
    }
};

}  // namespace

namespace {

// gRPC's own lines go to the log's debug lines: its call failures reach the log as this
// service's own lines already, once per episode.
void routeGrpcLog() {
    static const bool routed = [] {
        gpr_set_log_function([](gpr_log_func_args* args) { debug("gRPC: %s", args->message); });
        return true;
    }();
    (void)routed;
}

}  // namespace

etcd_client::etcd_client(etcd_client_options options) : deadline_(options.callDeadline) {
    routeGrpcLog();
    for (const etcd_endpoint& endpoint : options.endpoints) {
        channels_.push_back(openChannel(endpoint, options.tls));
        kv_.push_back(etcdserverpb::KV::NewStub(channels_.back()));
        maintenance_.push_back(etcdserverpb::Maintenance::NewStub(channels_.back()));
    }
}

void etcd_client::failedOver(std::size_t member) {
    std::size_t expected = member;
    preferred_.compare_exchange_strong(expected, (member + 1) % channels_.size(),
                                       std::memory_order_relaxed);
}

template <typename Request, typename Response, typename Call>
void etcd_client::unary(std::size_t member, const Request& request, etcd_done<Response> done,
                        Call call) {
    auto owned = std::make_unique<unary_call<Request, Response>>();
    unary_call<Request, Response>* state = owned.get();
    state->request = request;
    state->done = [this, member, done = std::move(done)](const grpc::Status& status,
                                                         Response& response) {
        if (!status.ok() && etcdRetryable(status)) failedOver(member);
        done(status, response);
    };
    state->context.set_deadline(std::chrono::system_clock::now() + deadline_);
    state->self = std::move(owned);
    call(member, &state->context, &state->request, &state->response, state);
    state->StartCall();
}

void etcd_client::range(const etcdserverpb::RangeRequest& request,
                        etcd_done<etcdserverpb::RangeResponse> done) {
    unary(preferred(), request, std::move(done),
          [this](std::size_t member, auto... args) { kv_[member]->async()->Range(args...); });
}

void etcd_client::put(const etcdserverpb::PutRequest& request,
                      etcd_done<etcdserverpb::PutResponse> done) {
    unary(preferred(), request, std::move(done),
          [this](std::size_t member, auto... args) { kv_[member]->async()->Put(args...); });
}

void etcd_client::txn(const etcdserverpb::TxnRequest& request,
                      etcd_done<etcdserverpb::TxnResponse> done) {
    unary(preferred(), request, std::move(done),
          [this](std::size_t member, auto... args) { kv_[member]->async()->Txn(args...); });
}

void etcd_client::status(std::size_t member, etcd_done<etcdserverpb::StatusResponse> done) {
    unary(
        member, etcdserverpb::StatusRequest(), std::move(done),
        [this](std::size_t which, auto... args) { maintenance_[which]->async()->Status(args...); });
}

bool etcdRetryable(const grpc::Status& status) {
    switch (status.error_code()) {
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::DEADLINE_EXCEEDED:
        case grpc::StatusCode::CANCELLED:
        case grpc::StatusCode::ABORTED:
        case grpc::StatusCode::UNKNOWN:
            return true;
        default:
            return false;
    }
}

bool etcdSpaceExceeded(const grpc::Status& status) {
    return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
           status.error_message().find("database space exceeded") != std::string::npos;
}

}  // namespace corvane
