// Serving one accepted connection: its requests read, routed and answered one after another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace corvane {

// Serves the connection's requests in order until it closes. Never throws: a handler that fails
// is logged ("http: panic serving ...") and ends only this connection.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

// Logs a failure that ended the serving of a peer's connection, with the call trace.
void logServingPanic(std::string_view peer, std::string_view failure);

// A peer as log lines name it: "127.0.0.1:5000", "[::1]:5000".
std::string peerText(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace corvane
