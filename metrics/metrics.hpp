// The process's counters and gauges for the metrics listener, counted per thread without
// contention and summed when scraped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace corvane::metrics {

// Request methods as counted: anything else is "other", so the series stay few.
enum class method_kind : unsigned { get, post, head, other };
inline constexpr std::size_t methodKinds = 4;
// Status classes 1xx to 5xx.
inline constexpr std::size_t statusClasses = 5;
// Why a hook refused a request's key: it sent none, or one that is neither of the hook's.
enum class key_refusal : unsigned { none, wrong };
inline constexpr std::size_t keyRefusalKinds = 2;

// What one thread has counted. Only its own thread writes it; a scrape reads it from another,
// so every field is atomic but no write is a contended read-modify-write.
struct shard {
    std::array<std::array<std::atomic<std::uint64_t>, statusClasses>, methodKinds> requests{};
    std::atomic<std::uint64_t> answerBytes{0};
    std::array<std::atomic<std::uint64_t>, keyRefusalKinds> keyRefusals{};
    std::atomic<std::int64_t> openConnections{0};
    std::atomic<std::int64_t> waitingPolls{0};
    std::atomic<std::uint64_t> momentaryTaken{0};
    std::atomic<std::uint64_t> momentaryGivenBack{0};
    std::atomic<std::uint64_t> recordAppends{0};
    std::atomic<std::uint64_t> recordFlushes{0};
    std::atomic<std::uint64_t> recordFlushNanoseconds{0};
    std::atomic<std::uint64_t> recordRefused{0};
    std::atomic<std::uint64_t> logLinesDropped{0};
};

// The calling thread's shard, made and listed at its first use.
shard& local();

template <typename T, typename V>
inline void add(std::atomic<T>& counter, V amount) {
    counter.store(counter.load(std::memory_order_relaxed) + static_cast<T>(amount),
                  std::memory_order_relaxed);
}

method_kind methodKind(std::string_view method);

// One answer sent: its method, status and bytes on the wire.
void countAnswer(method_kind method, unsigned status, std::uint64_t bytes);

inline void countKeyRefusal(key_refusal reason) {
    add(local().keyRefusals[static_cast<std::size_t>(reason)], 1);
}
inline void countMomentaryTaken(std::uint64_t values) {
    add(local().momentaryTaken, values);
}
inline void countMomentaryGivenBack(std::uint64_t values) {
    add(local().momentaryGivenBack, values);
}
inline void countRecordAppend() {
    add(local().recordAppends, 1);
}
inline void countRecordFlush(std::chrono::nanoseconds took) {
    shard& mine = local();
    add(mine.recordFlushes, 1);
    add(mine.recordFlushNanoseconds, took.count() < 0 ? 0 : took.count());
}
inline void countRecordRefused() {
    add(local().recordRefused, 1);
}
inline void countLogLineDropped() {
    add(local().logLinesDropped, 1);
}

// The etcd store's counts, written by its one thread alone, shown only when states are in etcd.
struct etcd_counts {
    std::atomic<bool> enabled{false};
    std::atomic<std::uint64_t> roundTrips{0};
    std::atomic<std::uint64_t> roundTripNanoseconds{0};
    std::atomic<std::uint64_t> conflicts{0};
    std::atomic<std::uint64_t> retries{0};
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::uint64_t> batchedChanges{0};
    std::atomic<std::int64_t> watchLagRevisions{0};
};
etcd_counts& etcd();

inline void countEtcdRoundTrip(std::chrono::nanoseconds took) {
    add(etcd().roundTrips, 1);
    add(etcd().roundTripNanoseconds, took.count() < 0 ? 0 : took.count());
}
inline void countEtcdConflict() {
    add(etcd().conflicts, 1);
}
inline void countEtcdRetry() {
    add(etcd().retries, 1);
}
inline void countEtcdBatch(std::size_t changes) {
    add(etcd().batches, 1);
    add(etcd().batchedChanges, changes);
}
inline void setEtcdWatchLag(std::int64_t revisions) {
    etcd().watchLagRevisions.store(revisions, std::memory_order_relaxed);
}

// Open connections and waiting long polls, counted up while an instance lives.
struct open_connection {
    open_connection() { add(local().openConnections, 1); }
    ~open_connection() { add(local().openConnections, -1); }
    open_connection(const open_connection&) = delete;
    open_connection& operator=(const open_connection&) = delete;
};
struct waiting_poll {
    waiting_poll() { add(local().waitingPolls, 1); }
    ~waiting_poll() { add(local().waitingPolls, -1); }
    waiting_poll(const waiting_poll&) = delete;
    waiting_poll& operator=(const waiting_poll&) = delete;
};

// Every shard's counts added up.
struct totals {
    std::array<std::array<std::uint64_t, statusClasses>, methodKinds> requests{};
    std::uint64_t answerBytes = 0;
    std::array<std::uint64_t, keyRefusalKinds> keyRefusals{};
    std::int64_t openConnections = 0;
    std::int64_t waitingPolls = 0;
    std::uint64_t momentaryTaken = 0;
    std::uint64_t momentaryGivenBack = 0;
    std::uint64_t recordAppends = 0;
    std::uint64_t recordFlushes = 0;
    std::uint64_t recordFlushNanoseconds = 0;
    std::uint64_t recordRefused = 0;
    std::uint64_t logLinesDropped = 0;
};

totals sum();

}  // namespace corvane::metrics
