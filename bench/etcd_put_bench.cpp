// Puts the changes a load run's POSTs make, one per request, straight into etcd over gRPC at a
// given concurrency, and prints the rate and the latency percentiles:
//   etcd_put_bench ENDPOINTS [in-flight=64] [puts=100000] [hooks=64] [value-bytes=45]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "service/states/etcd/etcd_settings.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

struct run_state {
    corvane::etcd_client* client = nullptr;
    std::size_t total = 0;
    std::size_t hooks = 0;
    std::string value;
    std::atomic<std::size_t> issued{0};
    std::atomic<std::size_t> failed{0};
    std::mutex lock;
    std::condition_variable finished;
    std::size_t done = 0;
    std::vector<double> latencies;  // milliseconds, guarded by lock
};

void putNext(run_state& run) {
    const std::size_t n = run.issued++;
    if (n >= run.total) return;
    etcdserverpb::PutRequest request;
    request.set_key("bench/hooks/h" + std::to_string(n % run.hooks));
    request.set_value(run.value);
    const auto started = clock_type::now();
    run.client->put(
        request, [&run, started](const grpc::Status& status, etcdserverpb::PutResponse&) {
            const double took =
                std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
            if (!status.ok()) ++run.failed;
            {
                std::lock_guard guard(run.lock);
                run.latencies.push_back(took);
                if (++run.done == run.total) run.finished.notify_all();
            }
            putNext(run);
        });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ENDPOINTS [in-flight] [puts] [hooks] [value-bytes]\n",
                     argv[0]);
        return 2;
    }
    corvane::etcd_settings settings = corvane::readEtcdSettings({argv[1], "", "", "", ""});
    if (!settings.problem.empty()) {
        std::fprintf(stderr, "%s\n", settings.problem.c_str());
        return 2;
    }
    const std::size_t inFlight = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    run_state run;
    run.total = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
    run.hooks = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 64;
    run.value.assign(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 45, 'v');
    corvane::etcd_client client(settings.client);
    run.client = &client;
    const auto started = clock_type::now();
    for (std::size_t i = 0; i < inFlight; ++i) putNext(run);
    {
        std::unique_lock guard(run.lock);
        run.finished.wait(guard, [&] { return run.done == run.total; });
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    std::sort(run.latencies.begin(), run.latencies.end());
    const auto at = [&](double q) {
        return run.latencies[static_cast<std::size_t>(q * (run.latencies.size() - 1))];
    };
    std::printf("puts %zu in-flight %zu: %.0f/s, p50 %.3f ms, p99 %.3f ms, failed %zu\n", run.total,
                inFlight, run.total / seconds, at(0.5), at(0.99), run.failed.load());
    return run.failed == 0 ? 0 : 1;
}
