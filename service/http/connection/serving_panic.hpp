// The line a failure that ends the serving of a connection leaves in the log.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace corvane {

// Logs a failure that ended the serving of a peer's connection, with the call trace.
void logServingPanic(std::string_view peer, std::string_view failure);

// A peer as log lines name it: "127.0.0.1:5000", "[::1]:5000".
std::string peerText(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace corvane
