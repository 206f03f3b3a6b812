// Waiting until the peer has acknowledged every byte sent on a TCP connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <system_error>

namespace corvane {

enum class ack_status {
    acknowledged,  // nothing sent is left unacknowledged, and nothing is left unsent
    pending,       // bytes wait in the send queue, sent or not
    failed,        // the connection has failed (reset, timed out): they never will be
};

struct ack_reading {
    ack_status status = ack_status::pending;
    std::error_code error;                   // why, when failed
    std::chrono::microseconds roundTrip{0};  // the kernel's smoothed estimate
};

// The state of the socket's send queue now, from the kernel: SIOCOUTQ, and TCP_INFO while bytes
// are left.
ack_reading readAcknowledged(int socket);

// Returns once the peer has acknowledged every byte sent so far (empty), or the connection has
// failed first (its error). Polls the send queue, first after about a quarter of the round
// trip, then at doubling intervals up to 50 ms; a queue that is empty at once costs one system
// call and no wait.
boost::asio::awaitable<std::error_code> awaitAcknowledged(boost::asio::ip::tcp::socket& socket);

}  // namespace corvane
