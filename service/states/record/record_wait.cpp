// The wait for a change's write: each loop keeps its own waiters per shard and flushes for them
// itself, so that no wake crosses between loops.
#include "service/states/record/record_wait.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane {

namespace {

struct written_waiter {
    record_ticket ticket;
    std::function<void(std::error_code)> resume;
};

// One shard's waiters of one loop, and whether a flush for them is posted to the loop.
struct shard_waits {
    std::vector<written_waiter> waiting;
    std::uint64_t last = 0;  // the highest sequence waited for
    bool flushPosted = false;
};

// The waiters of the loop whose thread asks, per record and shard.
struct loop_waits {
    std::vector<std::pair<const state_record*, std::vector<shard_waits>>> records;
};

// Made at a loop's first wait and never destroyed: a waiter still held when its loop stops
// holds a request's coroutine, which must not be destroyed after the loop's sockets.
shard_waits& localWaits(const state_record& record, std::size_t shard) {
    static auto* const all = new std::vector<std::unique_ptr<loop_waits>>;
    static std::mutex allLock;
    thread_local loop_waits* mine = [] {
        std::lock_guard<std::mutex> guard(allLock);
        all->push_back(std::make_unique<loop_waits>());
        return all->back().get();
    }();
    auto found = mine->records.begin();
    while (found != mine->records.end() && found->first != &record) ++found;
    if (found == mine->records.end()) {
        mine->records.emplace_back(&record, std::vector<shard_waits>{});
        found = mine->records.end() - 1;
    }
    std::vector<shard_waits>& shards = found->second;
    if (shards.size() <= shard) shards.resize(shard + 1);
    return shards[shard];
}

// Runs on the loop after the handlers that were ready when the first of its waiters came: the
// changes its requests made meanwhile share one write(2), and what other loops queued goes
// with it. Every waiter held here queued its change before this started, so it has been
// written once a flush made here returns. While another loop flushes the shard, this one goes
// on with its other work and looks again at its next turn (by then that flush has written
// these changes, or this one takes the lock), rather than block its thread on the lock.
void flushForLoop(state_record& record, std::size_t shard,
                  const boost::asio::any_io_executor& executor) {
    shard_waits& waits = localWaits(record, shard);
    if (!recordedOutcome(record, {shard, waits.last}) && !tryFlushQueued(record, shard)) {
        boost::asio::post(executor,
                          [&record, shard, executor] { flushForLoop(record, shard, executor); });
        return;
    }
    waits.flushPosted = false;
    std::vector<written_waiter> ended = std::exchange(waits.waiting, {});
    for (written_waiter& waiter : ended) {
        waiter.resume(recordedOutcome(record, waiter.ticket).value_or(std::error_code{}));
    }
}

}  // namespace

void whenWritten(state_record& record, record_ticket ticket,
                 const boost::asio::any_io_executor& loop,
                 std::function<void(std::error_code)> resume) {
    shard_waits& waits = localWaits(record, ticket.lane);
    waits.waiting.push_back({ticket, std::move(resume)});
    waits.last = std::max(waits.last, ticket.sequence);
    if (waits.flushPosted) return;
    waits.flushPosted = true;
    boost::asio::post(loop,
                      [&record, shard = ticket.lane, loop] { flushForLoop(record, shard, loop); });
}

}  // namespace corvane
