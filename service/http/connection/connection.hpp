// Serving one accepted connection: its requests read, answered and sent one after another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane {

// Serves the connection's requests in order until it closes. Never throws: a handler that fails
// is logged ("http: panic serving ...") and ends only this connection.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

}  // namespace corvane
