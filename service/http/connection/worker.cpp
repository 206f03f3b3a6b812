// The worker threads: one io_context each, accepting its own connections, run again after a
// failure.
#include "service/http/connection/worker.hpp"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include "base/log.hpp"
#include "service/http/connection/connection.hpp"
#include "service/http/connection/serving_panic.hpp"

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

}  // namespace

worker_pool::worker_pool(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) workers.push_back(std::make_unique<worker>());
}

worker_pool::~worker_pool() {
    for (auto& w : workers) {
        if (!w->thread.joinable()) continue;
        const std::uint64_t one = 1;
        // Cannot fail on an eventfd whose count is far from its limit.
        [[maybe_unused]] const auto written = ::write(w->stopper.native_handle(), &one, sizeof one);
        w->thread.join();
    }
    // The borrowers let go of the descriptor before its owner closes it.
    if (!sharing) return;
    for (std::size_t i = 1; i < workers.size(); ++i) {
        boost::system::error_code ignored;
        workers[i]->acceptor.release(ignored);
    }
}

tcp::acceptor& listeningOwner(worker_pool& pool) {
    return pool.workers.front()->acceptor;
}

std::string prepareWorkers(worker_pool& pool) {
    tcp::acceptor& owner = listeningOwner(pool);
    const auto protocol = owner.local_endpoint().protocol();
    pool.sharing = true;
    for (std::size_t i = 0; i < pool.workers.size(); ++i) {
        worker& w = *pool.workers[i];
        boost::system::error_code error;
        if (i > 0) w.acceptor.assign(protocol, owner.native_handle(), error);
        if (error) return "epoll_ctl: " + error.message();
        const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop < 0) return "eventfd: " + std::generic_category().message(errno);
        w.stopper.assign(stop, error);
        if (error) return "epoll_ctl: " + error.message();
    }
    return {};
}

void startWorkers(worker_pool& pool, accept_retry_run& retries,
                  std::function<void(std::string)> ended) {
    for (auto& w : pool.workers) {
        w->stopper.async_wait(
            asio::posix::descriptor_base::wait_read,
            [&context = w->context](boost::system::error_code) { context.stop(); });
        asio::co_spawn(
            w->context,
            acceptLoop(
                w->acceptor,
                [&context = w->context] { return asio::any_io_executor(context.get_executor()); },
                [](tcp::socket socket) {
                    const auto executor = socket.get_executor();
                    asio::co_spawn(executor, serveConnection(std::move(socket)), asio::detached);
                },
                &retries),
            [ended](std::exception_ptr thrown, boost::system::error_code error) {
                ended(thrown ? exceptionText(thrown) : error.message());
            });
        w->thread = std::thread([&io = w->context] { runWorker(io); });
    }
}

std::size_t workerCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace corvane
