// runServer: the listener on the main thread and one io_context per worker thread for connections.
#include "service/server.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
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

// Worker threads, each running its own io_context; connections are spread over them in turn, so
// one connection's task always runs on one thread and needs no strand.
struct worker_pool {
    using work_guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<work_guard> guards;
    std::vector<std::thread> threads;
    std::size_t nextWorker = 0;

    explicit worker_pool(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            guards.push_back(asio::make_work_guard(*contexts.back()));
            // The reactor of a context opens its descriptors when its first socket is made; made
            // now, an accept that meets "too many open files" cannot fail while creating it.
            tcp::socket warmUp(*contexts.back());
        }
        for (auto& context : contexts) threads.emplace_back([&io = *context] { runWorker(io); });
    }
    ~worker_pool() {
        for (auto& context : contexts) context->stop();
        for (auto& thread : threads) thread.join();
    }
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    asio::any_io_executor next() {
        asio::io_context& context = *contexts[nextWorker];
        nextWorker = (nextWorker + 1) % contexts.size();
        return context.get_executor();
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

    // Workers first: once the port takes connections, everything that serves them is in place.
    worker_pool workers(workerCount());
    asio::io_context acceptContext(1);
    tcp::acceptor acceptor(acceptContext);
    if (const std::string reason = openListener(acceptor, *port); !reason.empty()) {
        logLine("Failed to listen on %s: %s", address, reason);
        return 2;
    }

    std::string failure = "accept loop ended";
    asio::co_spawn(acceptContext,
                   acceptLoop(
                       acceptor, [&workers] { return workers.next(); },
                       [](tcp::socket socket) {
                           const auto executor = socket.get_executor();
                           asio::co_spawn(executor, serveConnection(std::move(socket)),
                                          asio::detached);
                       }),
                   [&failure](std::exception_ptr thrown, boost::system::error_code error) {
                       failure = thrown ? exceptionText(thrown) : error.message();
                   });
    acceptContext.run();
    logLine("Stopped accepting connections on %s: %s", address, failure);
    return 1;
}

}  // namespace corvane
