// Worker threads that accept and serve connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/http/connection/listener.hpp"

namespace corvane {

// One event loop on one thread, which accepts its own connections from the shared listening
// socket and serves them: a connection's socket is made, registered and used on that thread
// only. So the loop takes no locks of its own (Asio's UNSAFE hint), and nothing but the loop's
// thread may touch it once it runs; the main thread stops it through an eventfd, and other
// threads hand it calls through its inbox (service/states/loop_inbox.hpp).
struct worker {
    boost::asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE};
    // Made now, the acceptor opens the loop's own descriptors (epoll, eventfd), so an accept that
    // meets "too many open files" cannot fail while creating them.
    boost::asio::ip::tcp::acceptor acceptor{context};
    boost::asio::posix::stream_descriptor stopper{context};
    std::thread thread;
};

// The workers, the first of which owns the listening socket; the others take connections from
// the same descriptor, each registered with its own loop. No second descriptor is made for it,
// so the process holds one listening socket. A new connection wakes every worker waiting to
// accept; one takes it, the others find none and wait again.
struct worker_pool {
    std::vector<std::unique_ptr<worker>> workers;
    bool sharing = false;

    explicit worker_pool(std::size_t count);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
};

// The acceptor that openListener opens; the others borrow its descriptor.
boost::asio::ip::tcp::acceptor& listeningOwner(worker_pool& pool);

// Lends the owner's listening descriptor to every other worker's acceptor, and gives each worker
// the descriptor that stops it. Returns the reason of a failure, or an empty text.
std::string prepareWorkers(worker_pool& pool);

// Starts each worker's accept loop on its own thread; the first failure that ends a loop is
// given to ended (from that worker's thread).
void startWorkers(worker_pool& pool, accept_retry_run& retries,
                  std::function<void(std::string)> ended);

// One worker per CPU the process may run on (a CPU set or container may allow fewer than the
// machine has), at least one.
std::size_t workerCount();

}  // namespace corvane
