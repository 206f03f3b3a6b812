// runServer: one io_context per worker thread, each accepting and serving its own connections.
#include "service/server.hpp"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/corvane-server/log.hpp"
#include "cmd/corvane-server/settings.hpp"
#include "service/connection.hpp"
#include "service/listener.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connection tasks catch their own failures; one thrown inside a library's composed operation
// bypasses them and leaves run(). It ends that operation, whose connection is then dropped, and
// the thread goes back to serving the others.
void runWorker(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            logServingPanic("unknown peer", exceptionText(std::current_exception()));
        }
    }
}

// One event loop on one thread, which accepts its own connections from the shared listening
// socket and serves them: a connection's socket is made, registered and used on that thread
// only. So the loop takes no locks of its own (Asio's UNSAFE hint), and nothing but the loop's
// thread may touch it once it runs; the main thread stops it through an eventfd.
struct worker {
    asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE};
    // Made now, the acceptor opens the loop's own descriptors (epoll, eventfd), so an accept that
    // meets "too many open files" cannot fail while creating them.
    tcp::acceptor acceptor{context};
    asio::posix::stream_descriptor stopper{context};
    std::thread thread;
};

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

// The workers, the first of which owns the listening socket; the others take connections from
// the same descriptor, each registered with its own loop. No second descriptor is made for it,
// so the process holds one listening socket, as before. A new connection wakes every worker
// waiting to accept; one takes it, the others find none and wait again.
struct worker_pool {
    std::vector<std::unique_ptr<worker>> workers;
    bool sharing = false;

    explicit worker_pool(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) workers.push_back(std::make_unique<worker>());
    }
    ~worker_pool() {
        for (auto& w : workers) {
            if (!w->thread.joinable()) continue;
            const std::uint64_t one = 1;
            // Cannot fail on an eventfd whose count is far from its limit.
            [[maybe_unused]] const auto written =
                ::write(w->stopper.native_handle(), &one, sizeof one);
            w->thread.join();
        }
        // The borrowers let go of the descriptor before its owner closes it.
        if (!sharing) return;
        for (std::size_t i = 1; i < workers.size(); ++i) {
            boost::system::error_code ignored;
            workers[i]->acceptor.release(ignored);
        }
    }
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    tcp::acceptor& owner() { return workers.front()->acceptor; }

    // Lends the owner's listening descriptor to every other worker's acceptor, and gives each
    // worker the descriptor that stops it. Returns the reason of a failure, or an empty text.
    std::string prepare() {
        const auto protocol = owner().local_endpoint().protocol();
        sharing = true;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            boost::system::error_code error;
            if (i > 0) workers[i]->acceptor.assign(protocol, owner().native_handle(), error);
            if (error) return "epoll_ctl: " + error.message();
            const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (stop < 0) return "eventfd: " + std::generic_category().message(errno);
            workers[i]->stopper.assign(stop, error);
            if (error) return "epoll_ctl: " + error.message();
        }
        return {};
    }

    // Starts each worker's accept loop on its own thread.
    void start(accept_retry_run& retries, accept_end& end) {
        for (auto& w : workers) {
            w->stopper.async_wait(
                asio::posix::descriptor_base::wait_read,
                [&context = w->context](boost::system::error_code) { context.stop(); });
            asio::co_spawn(w->context,
                           acceptLoop(
                               w->acceptor,
                               [&context = w->context] {
                                   return asio::any_io_executor(context.get_executor());
                               },
                               [](tcp::socket socket) {
                                   const auto executor = socket.get_executor();
                                   asio::co_spawn(executor, serveConnection(std::move(socket)),
                                                  asio::detached);
                               },
                               &retries),
                           [&end](std::exception_ptr thrown, boost::system::error_code error) {
                               end.report(thrown ? exceptionText(thrown) : error.message());
                           });
            w->thread = std::thread([&io = w->context] { runWorker(io); });
        }
    }
};

// One worker per CPU the process may run on (a CPU set or container may allow fewer than the
// machine has), at least one.
std::size_t workerCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A server holds one descriptor per connection; the soft limit is often far below the hard one.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int runServer() {
    raiseOpenFileLimit();
    const std::string portText = settings::getString("ListenPort");
    const std::string address = ":" + portText;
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
    std::string reason = openListener(workers.owner(), *port);
    if (reason.empty()) reason = workers.prepare();
    if (!reason.empty()) {
        logLine("Failed to listen on %s: %s", address, reason);
        return 2;
    }

    workers.start(retries, end);
    logLine("Stopped accepting connections on %s: %s", address, end.wait());
    return 1;
}

}  // namespace corvane
