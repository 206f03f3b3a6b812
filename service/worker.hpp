// The worker threads that serve connections, and the panic line they write when serving fails.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane {

// Worker threads, each running its own io_context; connections are spread over them in turn, so
// one connection's task always runs on one thread and needs no strand.
struct worker_pool {
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<work_guard> guards;
    std::vector<std::thread> threads;
    std::size_t nextWorker = 0;

    explicit worker_pool(std::size_t count);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
};

// The executor of the worker whose turn it is.
boost::asio::any_io_executor nextWorker(worker_pool& workers);

// One worker per CPU the process may run on (a CPU set or container may allow fewer than the
// machine has), at least one.
std::size_t workerCount();

// Logs a failure that ended the serving of a peer's connection, with the call trace.
void logServingPanic(std::string_view peer, std::string_view failure);

// A peer as log lines name it: "127.0.0.1:5000", "[::1]:5000".
std::string peerText(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace corvane
