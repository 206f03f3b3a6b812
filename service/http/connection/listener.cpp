// The listening socket and the accept loop that hands each connection to a worker.
#include "service/http/connection/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <tuple>

#include "base/log.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds firstAcceptDelay{5};
constexpr std::chrono::milliseconds longestAcceptDelay{1000};
constexpr int keepAliveSeconds = 15;
// Connections taken one after another before the loop waits again: as many as the listen queue
// holds, so connections that keep arriving while they are taken cannot starve the serving.
constexpr int acceptBatch = tcp::acceptor::max_listen_connections;

std::optional<std::uint16_t> decimalPort(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value > 65535) return std::nullopt;
    // from_chars takes no sign or blank, so only digits got here.
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> servicePort(std::string_view name) {
    const std::string text(name);
    servent entry{};
    servent* found = nullptr;
    std::array<char, 4096> scratch{};
    if (getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr)
        return std::nullopt;
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// One attempt on one protocol; on failure the acceptor is closed again.
std::string listenOn(tcp::acceptor& acceptor, const tcp& protocol, std::uint16_t port,
                     boost::system::error_code& error) {
    auto fail = [&](std::string_view step) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return std::string(step) + ": " + error.message();
    };
    acceptor.open(protocol, error);
    if (error) return fail("socket");
    if (protocol == tcp::v6()) {
        // Best effort: where the system refuses, the socket still serves IPv6.
        boost::system::error_code ignored;
        acceptor.set_option(asio::ip::v6_only(false), ignored);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) return fail("setsockopt");
    acceptor.bind(tcp::endpoint(protocol, port), error);
    if (error) return fail("bind");
    acceptor.listen(tcp::acceptor::max_listen_connections, error);
    if (error) return fail("listen");
    return {};
}

bool ipv6Unavailable(const boost::system::error_code& error) {
    return error == asio::error::address_family_not_supported || error.value() == EPROTONOSUPPORT ||
           error.value() == EADDRNOTAVAIL;
}

// Takes a connection that is already waiting into the socket, without blocking; would_block
// when none waits. Failures are those of the asynchronous accept: a connection gone before it
// was taken is passed over, and a socket that cannot join the event loop is the accept's failure.
boost::system::error_code acceptWaiting(tcp::acceptor& acceptor, const tcp& protocol,
                                        tcp::socket& socket) {
    for (;;) {
        const int taken = ::accept(acceptor.native_handle(), nullptr, nullptr);
        if (taken >= 0) {
            boost::system::error_code error;
            socket.assign(protocol, taken, error);
            if (error) ::close(taken);
            return error;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
        return {errno, boost::system::system_category()};
    }
}

}  // namespace

std::optional<std::uint16_t> parseListenPort(std::string_view text) {
    if (auto port = decimalPort(text)) return port;
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    return servicePort(text);
}

std::string openListener(tcp::acceptor& acceptor, std::uint16_t port) {
    boost::system::error_code error;
    std::string reason = listenOn(acceptor, tcp::v6(), port, error);
    if (reason.empty() || !ipv6Unavailable(error)) return reason;
    return listenOn(acceptor, tcp::v4(), port, error);
}

accept_failure classifyAcceptFailure(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return accept_failure::stop;
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case EINTR:
        case ETIMEDOUT:
            return accept_failure::retry_after_delay;
        case ECONNABORTED:
            return accept_failure::skip;
        default:
            return accept_failure::stop;
    }
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
    if (previous <= std::chrono::milliseconds::zero()) return firstAcceptDelay;
    return std::min(previous * 2, longestAcceptDelay);
}

std::string formatDelay(std::chrono::milliseconds delay) {
    const auto count = delay.count();
    if (count != 0 && count % 1000 == 0) return std::to_string(count / 1000) + "s";
    return std::to_string(count) + "ms";
}

std::uint64_t runBeforeAccept(const accept_retry_run& run) {
    return run.current.load(std::memory_order_relaxed);
}

accept_pause pauseAfterFailure(accept_retry_run& run, const void* acceptor) {
    const std::lock_guard lock(run.mutex);
    if (run.current.load(std::memory_order_relaxed) == 0) {
        run.current.store(++run.begun, std::memory_order_relaxed);
        run.logger = acceptor;
    }
    if (run.logger != acceptor) return {.delay = std::max(run.delay, firstAcceptDelay)};
    run.delay = nextAcceptDelay(run.delay);
    return {.delay = run.delay, .logs = true};
}

void endFailureRun(accept_retry_run& run, std::uint64_t before) {
    // Read without the lock on every accept; it changes only while accepts fail.
    const std::uint64_t current = run.current.load(std::memory_order_relaxed);
    if (current == 0 || current != before) return;
    const std::lock_guard lock(run.mutex);
    if (run.current.load(std::memory_order_relaxed) != before) return;
    run.current.store(0, std::memory_order_relaxed);
    run.delay = std::chrono::milliseconds::zero();
    run.logger = nullptr;
}

void setConnectionOptions(tcp::socket& socket) {
    // A peer that is already gone makes these fail; its first read or write reports that.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int seconds = keepAliveSeconds;
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

asio::awaitable<boost::system::error_code> acceptLoop(
    tcp::acceptor& acceptor, std::function<asio::any_io_executor()> pickExecutor,
    std::function<void(tcp::socket)> serve, accept_retry_run* shared) {
    accept_retry_run own;
    accept_retry_run& retries = shared != nullptr ? *shared : own;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Once an accept has waited for the listener, the connections queued behind it are taken at
    // once. Waiting for each would cost a whole turn of the event loop, through the work of every
    // connection already served: a storm of connections would then wait in the queue for seconds.
    boost::system::error_code unknown;
    const tcp protocol = acceptor.local_endpoint(unknown).protocol();
    int taken = 0;  // connections taken since the loop last waited
    for (;;) {
        const std::uint64_t runBefore = runBeforeAccept(retries);
        const bool waiting = unknown || taken == 0 || taken >= acceptBatch;
        if (waiting) taken = 0;
        tcp::socket socket(pickExecutor());
        boost::system::error_code error;
        if (waiting) {
            std::tie(error) =
                co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        } else {
            error = acceptWaiting(acceptor, protocol, socket);
        }
        if (!error) {
            ++taken;
            endFailureRun(retries, runBefore);
            setConnectionOptions(socket);
            serve(std::move(socket));
            continue;
        }
        if (error == asio::error::would_block) {
            taken = 0;
            continue;
        }
        switch (classifyAcceptFailure(error)) {
            case accept_failure::skip:
                continue;
            case accept_failure::retry_after_delay: {
                const accept_pause wait = pauseAfterFailure(retries, &acceptor);
                if (wait.logs)
                    logLine("http: Accept error: %v; retrying in %v", error,
                            formatDelay(wait.delay));
                pause.expires_after(wait.delay);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                taken = 0;
                continue;
            }
            case accept_failure::stop:
                co_return error;
        }
    }
}

}  // namespace corvane
