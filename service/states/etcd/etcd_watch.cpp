// A bidirectional watch stream over gRPC's callback interface.
#include "service/states/etcd/etcd_watch.hpp"

#include <deque>

namespace corvane {

// What the owner's handle and the stream share: the stream, until it ended.
struct etcd_watch::shared {
    std::mutex lock;
    etcd_watch_stream* stream = nullptr;  // guarded by lock; null once it ended
    // The stream until gRPC made its last call on it, which lets it go.
    std::unique_ptr<etcd_watch_stream> owned;
};

class etcd_watch_stream final
    : public grpc::ClientBidiReactor<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse> {
public:
    etcd_watch_stream(std::shared_ptr<etcd_watch::shared> shared, etcd_watch_handlers handlers)
        : shared_(std::move(shared)), handlers_(std::move(handlers)) {
        context_.AddMetadata("hasleader", "true");
    }

    void start(std::unique_ptr<etcdserverpb::Watch::Stub> stub,
               const etcdserverpb::WatchCreateRequest& create) {
        stub_ = std::move(stub);
        stub_->async()->Watch(&context_, this);
        etcdserverpb::WatchRequest request;
        *request.mutable_create_request() = create;
        send(std::move(request));
        StartRead(&response_);
        AddHold();
        StartCall();
    }

    // One write at a time; a deque keeps the one being written in place while more are queued.
    // A write may start outside gRPC's reactions (from the owner), so a hold keeps the stream
    // from ending until its reading ended; the lock is recursive in case gRPC runs a reaction
    // on the thread that starts an operation.
    void send(etcdserverpb::WatchRequest request) {
        std::lock_guard guard(writes_);
        if (finished_) return;
        pending_.push_back(std::move(request));
        if (pending_.size() == 1) StartWrite(&pending_.front());
    }

    void cancel() { context_.TryCancel(); }

    void OnWriteDone(bool ok) override {
        std::lock_guard guard(writes_);
        pending_.pop_front();
        if (!ok) pending_.clear();
        if (!pending_.empty()) StartWrite(&pending_.front());
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            {
                std::lock_guard guard(writes_);
                finished_ = true;
            }
            RemoveHold();  // no write starts after this: the stream may end (and go, at once)
            return;
        }
        handlers_.response(response_);
        response_.Clear();
        StartRead(&response_);
    }

    void OnDone(const grpc::Status& status) override {
        std::unique_ptr<etcd_watch_stream> self;
        {
            std::lock_guard guard(shared_->lock);
            shared_->stream = nullptr;
            self = std::move(shared_->owned);
        }
        handlers_.ended(status);
        // `self` lets the stream go here: gRPC makes no call on it after this one.
    }

private:
    std::shared_ptr<etcd_watch::shared> shared_;
    etcd_watch_handlers handlers_;
    std::unique_ptr<etcdserverpb::Watch::Stub> stub_;
    grpc::ClientContext context_;
    etcdserverpb::WatchResponse response_;
    std::recursive_mutex writes_;
    std::deque<etcdserverpb::WatchRequest> pending_;  // the first one is being written
    bool finished_ = false;                           // reading ended: no write starts
};

etcd_watch etcd_watch::open(etcd_client& client, std::size_t member,
                            const etcdserverpb::WatchCreateRequest& create,
                            etcd_watch_handlers handlers) {
    etcd_watch watch;
    watch.shared_ = std::make_shared<shared>();
    auto stub = etcdserverpb::Watch::NewStub(client.channel(member));
    auto owned = std::make_unique<etcd_watch_stream>(watch.shared_, std::move(handlers));
    etcd_watch_stream* stream = owned.get();
    {
        std::lock_guard guard(watch.shared_->lock);
        watch.shared_->stream = stream;
        watch.shared_->owned = std::move(owned);
    }
    stream->start(std::move(stub), create);
    return watch;
}

void etcd_watch::requestProgress() const {
    if (!shared_) return;
    std::lock_guard guard(shared_->lock);
    if (!shared_->stream) return;
    etcdserverpb::WatchRequest request;
    request.mutable_progress_request();
    shared_->stream->send(std::move(request));
}

void etcd_watch::cancel() const {
    if (!shared_) return;
    std::lock_guard guard(shared_->lock);
    if (shared_->stream) shared_->stream->cancel();
}

}  // namespace corvane
