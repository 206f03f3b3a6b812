// Per-thread shards, kept for the life of the process, and their sum.
#include "metrics/metrics.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace corvane::metrics {

namespace {

// The lock guards the vector alone. The counters inside a shard are atomic and are written without
// it.
struct shard_list {
    std::mutex lock;
    std::vector<std::unique_ptr<shard>> shards;
};

shard_list& allShards() {
    // Never destroyed: threads may count until the process ends.
    static auto* list = new shard_list;
    return *list;
}

}  // namespace

shard& local() {
    // The lambda runs once per thread, so the lock is taken only at a thread's first count. The
    // pointer stays valid when the vector grows, because the vector moves the unique_ptrs and not
    // the shards.
    thread_local shard* mine = [] {
        shard_list& list = allShards();
        std::lock_guard<std::mutex> guard(list.lock);
        list.shards.push_back(std::make_unique<shard>());
        return list.shards.back().get();
    }();
    return *mine;
}

method_kind methodKind(std::string_view method) {
    if (method == "GET") return method_kind::get;
    if (method == "POST") return method_kind::post;
    if (method == "HEAD") return method_kind::head;
    return method_kind::other;
}

void countAnswer(method_kind method, unsigned status, std::uint64_t bytes) {
    shard& mine = local();
    // 404 gives 404 / 100 - 1 = 3, the 4xx slot. A status outside 100 to 599 is counted as 5xx,
    // which keeps the index in range.
    const std::size_t statusClass = status >= 100 && status < 600 ? status / 100 - 1 : 4;
    add(mine.requests[static_cast<std::size_t>(method)][statusClass], 1);
    add(mine.answerBytes, bytes);
}

totals sum() {
    totals all;
    shard_list& list = allShards();
    // Keeps a new thread from growing the vector during the loop. Counting goes on meanwhile, so
    // the totals are not a snapshot of one instant.
    std::lock_guard<std::mutex> guard(list.lock);
    for (const auto& one : list.shards) {
        for (std::size_t m = 0; m < methodKinds; ++m) {
            for (std::size_t s = 0; s < statusClasses; ++s)
                all.requests[m][s] += one->requests[m][s].load(std::memory_order_relaxed);
        }
        const auto read = [](const auto& counter) {
            return counter.load(std::memory_order_relaxed);
        };
        all.answerBytes += read(one->answerBytes);
        for (std::size_t r = 0; r < keyRefusalKinds; ++r)
            all.keyRefusals[r] += read(one->keyRefusals[r]);
        // Signed, since an instance made on one thread and destroyed on another leaves +1 in one
        // shard and -1 in the other; only the sum means something.
        all.openConnections += read(one->openConnections);
        all.waitingPolls += read(one->waitingPolls);
        all.momentaryTaken += read(one->momentaryTaken);
        all.momentaryGivenBack += read(one->momentaryGivenBack);
        all.recordAppends += read(one->recordAppends);
        all.recordFlushes += read(one->recordFlushes);
        all.recordFlushNanoseconds += read(one->recordFlushNanoseconds);
        all.recordRefused += read(one->recordRefused);
        all.logLinesDropped += read(one->logLinesDropped);
    }
    return all;
}

// One set for the whole process, not a shard per thread, so sum() does not include it.
etcd_counts& etcd() {
    static etcd_counts counts;
    return counts;
}

}  // namespace corvane::metrics
