// The send queue as TCP reports it: what the peer has not yet acknowledged, and failures.
#include "service/http/waiting/delivery_wait.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace corvane {

namespace asio = boost::asio;

ack_reading readAcknowledged(int socket) {
    ack_reading reading;
    // Bytes queued and not yet acknowledged, sent or not. The count survives a reset (the
    // queue is dropped, the sequence numbers stay), so a peer that acknowledged everything and
    // then reset still counts as served.
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0) {
        reading.status = ack_status::failed;
        reading.error = std::error_code(errno, std::system_category());
        return reading;
    }
    if (queued == 0) {
        reading.status = ack_status::acknowledged;
        return reading;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        reading.status = ack_status::failed;
        reading.error = std::error_code(errno, std::system_category());
        return reading;
    }
    reading.roundTrip = std::chrono::microseconds(info.tcpi_rtt);
    // Established, or closed by the peer (CLOSE_WAIT), which may still acknowledge: wait. Any
    // other state here means the connection was reset or timed out.
    if (info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT) {
        reading.status = ack_status::pending;
        return reading;
    }
    int pendingError = 0;
    socklen_t errorLength = sizeof pendingError;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pendingError, &errorLength);
    reading.status = ack_status::failed;
    reading.error =
        std::error_code(pendingError != 0 ? pendingError : ECONNRESET, std::system_category());
    return reading;
}

asio::awaitable<std::error_code> awaitAcknowledged(asio::ip::tcp::socket& socket) {
    using std::chrono::microseconds;
    constexpr microseconds shortest{100};
    constexpr microseconds longest{50'000};
    ack_reading reading = readAcknowledged(socket.native_handle());
    if (reading.status == ack_status::acknowledged) co_return std::error_code();
    asio::steady_timer timer(socket.get_executor());
    microseconds interval = std::clamp(reading.roundTrip / 4, shortest, longest);
    while (reading.status == ack_status::pending) {
        timer.expires_after(interval);
        auto [waitError] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (waitError) co_return waitError;
        interval = std::min(interval * 2, longest);
        reading = readAcknowledged(socket.native_handle());
    }
    co_return reading.error;
}

}  // namespace corvane
