// The listening socket and the accept loop: port text, socket options, retry of temporary failures.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The port that ListenPort names: a decimal number from 0 to 65535, or a TCP service name.
std::optional<std::uint16_t> parseListenPort(std::string_view text);

// Opens the listening socket on every local address at the port, with address reuse: one IPv6
// socket that takes IPv4 too, or IPv4 alone where IPv6 is unavailable. Returns the reason of a
// failure ("bind: Address already in use"), or an empty text once the socket listens.
std::string openListener(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// What the accept loop does after a failed accept.
enum class accept_failure { retry_after_delay, skip, stop };

// Too many open files, an interrupted call and a time-out are retried after a delay; an aborted
// connection is skipped; anything else stops the loop.
accept_failure classifyAcceptFailure(const boost::system::error_code& error);

// The wait after a temporary accept failure, given the one before it in the same run of failures
// (zero for the first): 5ms, doubling, at most 1s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// A delay as the log writes it: "5ms", "640ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay);

// No delay for small writes; keep-alive probes after 15 s of silence, then every 15 s.
void setConnectionOptions(boost::asio::ip::tcp::socket& socket);

// Accepts connections until a failure that is not temporary, and returns that failure. Each
// connection's socket is made on the executor that pickExecutor gives, gets its options, then
// is handed to serve.
boost::asio::awaitable<boost::system::error_code> acceptLoop(
    boost::asio::ip::tcp::acceptor& acceptor,
    std::function<boost::asio::any_io_executor()> pickExecutor,
    std::function<void(boost::asio::ip::tcp::socket)> serve);

}  // namespace corvane
