// A plain etcd client for bench/etcd_load.sh: what a direct client gets from the same cluster
// that the service's instances use, one put per change, over the same gRPC client code.
//
// etcd_put_bench rate ENDPOINTS IN_FLIGHT SECONDS KEYS VALUE_BYTES
//     keeps IN_FLIGHT puts outstanding for SECONDS over KEYS keys; prints the rate and the
//     latency percentiles (IN_FLIGHT 1: one put at a time)
// etcd_put_bench probe ENDPOINTS SECONDS
//     one put at a time with a 300 ms deadline, printing the CLOCK_MONOTONIC time in
//     nanoseconds of each success ("ok NS"), for the first put after a fault
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/states/etcd/etcd_client.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Ends the process with status 2 when the endpoint list cannot be read, so a caller that gets
// options back has no error to check.
corvane::etcd_client_options options(std::string_view endpoints,
                                     std::chrono::milliseconds deadline) {
    corvane::etcd_endpoints_read read = corvane::readEtcdEndpoints(endpoints);
    if (!read.problem.empty()) {
        std::fprintf(stderr, "etcd_put_bench: %s\n", read.problem.c_str());
        std::exit(2);
    }
    corvane::etcd_client_options given;
    given.endpoints = std::move(read.endpoints);
    given.callDeadline = deadline;
    return given;
}

// Works on its own copy, so sorting leaves the caller's order alone. The index is share times the
// count, cut to a whole number: 4 values at 0.5 give index 2, the third smallest. The min keeps a
// share of 1 on the last value.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

// One lane keeps one put outstanding: each answer sends the lane's next put.
struct lane {
    corvane::etcd_client* client = nullptr;
    std::size_t index = 0;
    std::size_t keys = 1;
    // Puts sent so far; added to index to choose the next key.
    std::size_t next = 0;
    std::string value;
    clock_type::time_point until;
    // When the put in flight was sent; overwritten by the next one.
    clock_type::time_point sent;
    std::vector<double> latencyMs;
    std::size_t failures = 0;
    // Owned by rate, which waits on it until the lane has stopped.
    std::atomic<bool>* done = nullptr;
};

// Sends one put whose callback calls this function again, so the lane runs on without a thread of
// its own. With a single put in flight, one callback at a time touches the lane's fields, and they
// need no lock.
void sendNext(lane& mine) {
    // Checked only between puts: one sent just before the end is still awaited and counted.
    if (clock_type::now() >= mine.until) {
        mine.done->store(true);
        mine.done->notify_all();
        return;
    }
    etcdserverpb::PutRequest request;
    // Lanes walk the same ring of keys from different starts: with 3 keys, lane 1 writes keys 1,
    // 2, 0, 1 and so on.
    request.set_key("bench/direct/" + std::to_string((mine.index + mine.next++) % mine.keys));
    request.set_value(mine.value);
    mine.sent = clock_type::now();
    mine.client->put(request, [&mine](const grpc::Status& status, etcdserverpb::PutResponse&) {
        if (status.ok()) {
            // Only successful puts leave a latency, so the number of latencies is also the number
            // of puts that the rate counts.
            mine.latencyMs.push_back(
                std::chrono::duration<double, std::milli>(clock_type::now() - mine.sent).count());
        } else {
            ++mine.failures;
        }
        sendNext(mine);
    });
}

// Starts every lane, waits for all of them to stop, then merges their figures. The callbacks hold
// references to the lanes, so nothing may be read or freed before the last flag is set.
int rate(std::string_view endpoints, std::size_t inFlight, int seconds, std::size_t keys,
         std::size_t valueBytes) {
    corvane::etcd_client client(options(endpoints, std::chrono::milliseconds(5000)));
    const auto began = clock_type::now();
    std::vector<std::unique_ptr<lane>> lanes;
    std::vector<std::unique_ptr<std::atomic<bool>>> done;
    for (std::size_t i = 0; i < inFlight; ++i) {
        done.push_back(std::make_unique<std::atomic<bool>>(false));
        auto mine = std::make_unique<lane>();
        mine->client = &client;
        mine->index = i;
        mine->keys = keys;
        mine->value.assign(valueBytes, 'v');
        // All lanes share one end time, however long it takes to start them.
        mine->until = began + std::chrono::seconds(seconds);
        mine->done = done.back().get();
        lanes.push_back(std::move(mine));
    }
    for (auto& mine : lanes) sendNext(*mine);
    // Each wait returns at once if that lane has already stopped, so the order of the flags does
    // not matter.
    for (auto& flag : done) flag->wait(false);
    // Measured after the last answer, so the time covers the puts that ran past the end as well.
    const double elapsed = std::chrono::duration<double>(clock_type::now() - began).count();
    std::vector<double> all;
    std::size_t failures = 0;
    for (const auto& mine : lanes) {
        all.insert(all.end(), mine->latencyMs.begin(), mine->latencyMs.end());
        failures += mine->failures;
    }
    std::printf("puts_per_s=%.0f\np50_ms=%.3f\np99_ms=%.3f\nfailures=%zu\n",
                static_cast<double>(all.size()) / elapsed, percentile(all, 0.5),
                percentile(all, 0.99), failures);
    return 0;
}

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Each put is waited for before the next is sent, with no pause between them, so the first success
// after a fault shows up soon after it.
int probe(std::string_view endpoints, int seconds) {
    corvane::etcd_client client(options(endpoints, std::chrono::milliseconds(300)));
    const auto until = clock_type::now() + std::chrono::seconds(seconds);
    std::mutex lock;
    std::condition_variable answered;
    while (clock_type::now() < until) {
        // The callback writes these through references; the wait below keeps them alive until it
        // has done so.
        bool finished = false, ok = false;
        etcdserverpb::PutRequest request;
        request.set_key("bench/probe");
        request.set_value("p");
        client.put(request, [&](const grpc::Status& status, etcdserverpb::PutResponse&) {
            // Held through the notify, so the waiting loop cannot go on before the callback has
            // finished with the shared variables.
            const std::lock_guard<std::mutex> hold(lock);
            finished = true;
            ok = status.ok();
            answered.notify_all();
        });
        std::unique_lock<std::mutex> hold(lock);
        answered.wait(hold, [&] { return finished; });
        // The time is in the line itself, so buffered output does not distort it. A failed put
        // prints nothing and shows as a gap.
        if (ok) std::printf("ok %lld\n", monotonicNs());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    // Seven counts the program name and the mode along with the five values.
    if (mode == "rate" && argc == 7) {
        return rate(argv[2], std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]),
                    std::strtoul(argv[5], nullptr, 10), std::strtoul(argv[6], nullptr, 10));
    }
    if (mode == "probe" && argc == 4) return probe(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: etcd_put_bench rate ENDPOINTS IN_FLIGHT SECONDS KEYS VALUE_BYTES\n"
                 "       etcd_put_bench probe ENDPOINTS SECONDS\n");
    return 2;
}
