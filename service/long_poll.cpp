// A waiter is a timer on its connection's loop; a change cancels it through a post to that loop.
#include "service/long_poll.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "metrics/metrics.hpp"

namespace corvane {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto asValues = asio::as_tuple(asio::use_awaitable);

// Shared by the waiting coroutine and a wake posted to its loop, which may run after the wait
// ended for another reason.
struct waiter {
    asio::steady_timer timer;
    bool changed = false;
    explicit waiter(const asio::any_io_executor& executor) : timer(executor) {}
};

// Whether the readable socket's client has closed (or broken) the connection; false when it
// sent bytes, which stay in the socket for the connection to read later.
bool clientGone(tcp::socket& socket) {
    char byte = 0;
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return false;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    return true;
}

}  // namespace

asio::awaitable<wait_end> awaitChange(tcp::socket& socket, const wait_request& wait) {
    switch_states& states = *wait.states;
    const asio::any_io_executor executor = socket.get_executor();
    auto held = std::make_shared<waiter>(executor);
    held->timer.expires_after(std::chrono::seconds(wait.seconds));
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(states.lock);
        // The states may have moved on since the read that asked for the wait let the lock go.
        if (states.version != wait.version) co_return wait_end::changed;
        id = addWaiter(states.waiters, [held, executor] {
            asio::post(executor, [held] {
                held->changed = true;
                // Expired rather than cancelled: a wait not yet begun then ends at once too.
                held->timer.expires_at(asio::steady_timer::time_point::min());
            });
        });
    }
    const metrics::waiting_poll counted;
    wait_end end = wait_end::timed_out;
    bool watchClient = true;
    for (;;) {
        if (watchClient) {
            auto done = co_await (held->timer.async_wait(asValues) ||
                                  socket.async_wait(tcp::socket::wait_read, asValues));
            if (done.index() == 0) break;
            const auto [error] = std::get<1>(done);
            if (error || clientGone(socket)) {
                end = wait_end::gone;
                break;
            }
            // Pipelined bytes: they wait for this answer; only the timer is watched now.
            watchClient = false;
        } else {
            co_await held->timer.async_wait(asValues);
            break;
        }
    }
    if (held->changed) end = wait_end::changed;
    if (!held->changed) {
        std::lock_guard<std::mutex> guard(states.lock);
        dropWaiter(states.waiters, id);
    }
    co_return end;
}

}  // namespace corvane
