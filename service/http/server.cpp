// runServer: opens the port, starts the accepting workers, waits for an accept loop to end.
#include "service/http/server.hpp"

#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "service/http/connection/listener.hpp"
#include "service/http/connection/worker.hpp"
#include "service/http/metrics_listener.hpp"
#include "service/http/ready_notify.hpp"

namespace corvane {
namespace {

// The first failure that ended an accept loop, for the main thread to wait for.
struct accept_end {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<std::string> failure;

    void report(std::string text) {
        const std::lock_guard lock(mutex);
        if (failure) return;
        failure = std::move(text);
        ended.notify_all();
    }
    std::string wait() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [this] { return failure.has_value(); });
        return *failure;
    }
};

// A server holds one descriptor per connection; the soft limit is often far below the hard one.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int runServer(std::string_view portText) {
    raiseOpenFileLimit();
    std::string address = ":";
    address += portText;
    const auto port = parseListenPort(portText);
    if (!port) {
        logLine("Failed to listen on %s: not a port number or TCP service name", address);
        return 2;
    }

    // Everything that serves connections is in place before the port takes them. The run of
    // failures and the end outlive the workers, whose loops use them.
    accept_retry_run retries;
    accept_end end;
    worker_pool workers(workerCount());
    // What start-up logged (the definitions dump with DEBUG on) is on standard error before the
    // first connection can be taken, so whoever waits for the port sees it all.
    flushLog();
    std::string reason = openListener(listeningOwner(workers), *port);
    if (reason.empty()) reason = prepareWorkers(workers);
    if (!reason.empty()) {
        logLine("Failed to listen on %s: %s", address, reason);
        return 2;
    }

    // The port takes connections already; the workers serve them from now on.
    markServing(true);
    startWorkers(workers, retries, [&end](std::string failure) { end.report(std::move(failure)); });
    // The socket listens and its accept loops run: a unit ordered after this one may start.
    notifyReady();
    const std::string failure = end.wait();
    markServing(false);
    logLine("Stopped accepting connections on %s: %s", address, failure);
    return 1;
}

}  // namespace corvane
