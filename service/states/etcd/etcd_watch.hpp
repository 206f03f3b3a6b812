// One watch stream to one etcd member: the responses as they come, and its end.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "service/states/etcd/etcd_client.hpp"

namespace corvane {

struct etcd_watch_handlers {
    // Every response, in order, on one of gRPC's threads, never two at once.
    std::function<void(etcdserverpb::WatchResponse&)> response;
    // Once, after the last response: the stream failed, was cancelled or ended.
    std::function<void(const grpc::Status&)> ended;
};

class etcd_watch_stream;

// The owner's hold on a watch stream; the stream itself lives until its end was reported.
class etcd_watch {
public:
    // Opens a stream to `member` and creates the watch on it. The member ends the stream when it
    // loses its leader, as asked, rather than keeping it open and silent.
    static etcd_watch open(etcd_client& client, std::size_t member,
                           const etcdserverpb::WatchCreateRequest& create,
                           etcd_watch_handlers handlers);

    etcd_watch() = default;
    // Asks the member for a progress response: its revision, once the watch has caught up.
    void requestProgress() const;
    // Ends the stream; its end is still reported.
    void cancel() const;

    struct shared;

private:
    std::shared_ptr<shared> shared_;
};

}  // namespace corvane
