// The worker threads: one io_context each, run again after a failure that escaped a connection.
#include "service/worker.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>

#include "cmd/corvane-server/log.hpp"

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
    for (std::size_t i = 0; i < count; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*contexts.back()));
        // The reactor of a context opens its descriptors when its first socket is made; made
        // now, an accept that meets "too many open files" cannot fail while creating it.
        tcp::socket warmUp(*contexts.back());
    }
    for (auto& context : contexts) threads.emplace_back([&io = *context] { runWorker(io); });
}

worker_pool::~worker_pool() {
    for (auto& context : contexts) context->stop();
    for (auto& thread : threads) thread.join();
}

asio::any_io_executor nextWorker(worker_pool& workers) {
    asio::io_context& context = *workers.contexts[workers.nextWorker];
    workers.nextWorker = (workers.nextWorker + 1) % workers.contexts.size();
    return context.get_executor();
}

std::size_t workerCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

void logServingPanic(std::string_view peer, std::string_view failure) {
    logLine("http: panic serving %v: %v\n%s", peer, failure, callTrace());
}

std::string peerText(const tcp::endpoint& peer) {
    const asio::ip::address address = peer.address();
    std::string text;
    if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
        text = "[";
        text += address.to_string();
        text += ']';
    } else if (address.is_v6()) {
        text = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    } else {
        text = address.to_string();
    }
    text += ':';
    text += std::to_string(peer.port());
    return text;
}

}  // namespace corvane
