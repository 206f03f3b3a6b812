// The listening socket and the accept loop: port text, socket options, retry of temporary failures.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

// One run of temporary accept failures, shared by every acceptor that takes connections from the
// same listening socket. A waiting connection wakes them all and each one's accept fails alike,
// so only the acceptor that failed first logs the retry line and doubles the delay; the others
// wait as long without a line. An accept begun during the run that succeeds ends it.
struct accept_retry_run {
    std::mutex mutex;
    std::chrono::milliseconds delay{0};     // guarded by mutex
    const void* logger = nullptr;           // the acceptor that logs this run; guarded by mutex
    std::uint64_t begun = 0;                // runs so far; guarded by mutex
    std::atomic<std::uint64_t> current{0};  // the number of the run under way, 0 for none
};

// How an acceptor waits after a temporary failure, and whether it logs the retry line.
struct accept_pause {
    std::chrono::milliseconds delay{0};
    bool logs = false;
};

// Taken as an accept begins: the run under way then (0 for none), for endFailureRun.
std::uint64_t runBeforeAccept(const accept_retry_run& run);

// The pause of the acceptor (any address that tells it apart) after a temporary failure.
accept_pause pauseAfterFailure(accept_retry_run& run, const void* acceptor);

// After an accept that succeeded, begun when runBeforeAccept gave before: the run under way
// then ends, and the next failure starts over at the shortest delay. A run that began during
// the accept goes on, since that accept may have taken its descriptor before the failure.
void endFailureRun(accept_retry_run& run, std::uint64_t before);

// No delay for small writes; keep-alive probes after 15 s of silence, then every 15 s.
void setConnectionOptions(boost::asio::ip::tcp::socket& socket);

// Accepts connections until a failure that is not temporary, and returns that failure. Each
// connection's socket is made on the executor that pickExecutor gives, gets its options, then
// is handed to serve. Temporary failures are retried as the run that retries points to says (by
// default one of this loop's own).
boost::asio::awaitable<boost::system::error_code> acceptLoop(
    boost::asio::ip::tcp::acceptor& acceptor,
    std::function<boost::asio::any_io_executor()> pickExecutor,
    std::function<void(boost::asio::ip::tcp::socket)> serve, accept_retry_run* retries = nullptr);

}  // namespace corvane
