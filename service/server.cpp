// runServer: the listener on the main thread and one io_context per worker thread for connections.
#include "service/server.hpp"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>

#include "cmd/corvane-server/log.hpp"
#include "service/connection.hpp"
#include "service/listener.hpp"
#include "service/worker.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
                       acceptor, [&workers] { return nextWorker(workers); },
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
