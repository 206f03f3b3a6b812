// A waiter is a wait on its connection's socket and a timer, on the connection's loop; a change
// ends it through that loop's inbox.
#include "service/http/waiting/long_poll.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

#include "metrics/metrics.hpp"
#include "service/states/loop_inbox.hpp"

namespace corvane {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto asValues = asio::as_tuple(asio::use_awaitable);

// Shared by the waiting coroutine, its timer's handler and a wake handed to its loop, all on
// that loop's thread; the handlers may run after the wait ended, and then do nothing. The
// coroutine waits for one operation at a time: the socket turning readable (the client left
// or sent more), which the timer and a wake cancel; or, once the client has sent more, the
// timer alone, which a wake expires.
struct waiter {
    asio::steady_timer timer;
    tcp::socket& socket;
    bool active = true;
    bool changed = false;
    woken_states states;  // what the change that ended the wait left
    waiter(const asio::any_io_executor& executor, tcp::socket& held)
        : timer(executor), socket(held) {}
    void end() {
        if (!active) return;
        boost::system::error_code ignored;
        socket.cancel(ignored);
        timer.expires_at(asio::steady_timer::time_point::min());
    }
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

// The waiters of one hook on one loop, for one version of its states: the hook's waiters hold
// one entry for all of them, so a change wakes each loop once, not each waiter, and each
// loop wakes its own. Used on its loop's thread only.
struct loop_group {
    std::uint64_t version = 0;
    std::vector<std::shared_ptr<waiter>> members;
    std::size_t ended = 0;  // members whose wait ended otherwise, left until the next compaction
    bool woken = false;
};

// This loop's current group per hook.
std::shared_ptr<loop_group>& currentGroup(const switch_bank& bank) {
    thread_local std::unordered_map<const switch_bank*, std::shared_ptr<loop_group>> groups;
    return groups[&bank];
}

void wakeGroup(loop_group& group, const woken_states& states) {
    group.woken = true;
    for (const std::shared_ptr<waiter>& member : group.members) {
        if (!member->active) continue;
        member->changed = true;
        member->states = states;
        member->end();
    }
    group.members.clear();
}

// Joins the loop's group for the version the client holds; the first waiter of a version makes
// the group and registers its one wake with the bank, which refuses it when the states have
// moved on since the read that asked for the wait (null then). A group not yet woken whose
// version the bank has left has its wake on the way to this loop, so joining it is safe.
std::shared_ptr<loop_group> joinGroup(switch_bank& bank, std::uint64_t version,
                                      const asio::any_io_executor& executor,
                                      std::shared_ptr<waiter> held) {
    std::shared_ptr<loop_group>& group = currentGroup(bank);
    if (!group || group->woken || group->version != version) {
        auto fresh = std::make_shared<loop_group>();
        fresh->version = version;
        loop_inbox& inbox = localInbox(executor);
        if (!bank.addWaiter(version, [&inbox, woken = fresh](const woken_states& states) {
                sendToLoop(inbox, [woken, states] { wakeGroup(*woken, states); });
            }))
            return nullptr;
        group = std::move(fresh);
    }
    // Waits that ended without a change are dropped once they are as many as the live ones.
    if (group->ended > 16 && group->ended * 2 > group->members.size()) {
        std::erase_if(group->members,
                      [](const std::shared_ptr<waiter>& member) { return !member->active; });
        group->ended = 0;
    }
    group->members.push_back(std::move(held));
    return group;
}

}  // namespace

asio::awaitable<wait_end> awaitChange(tcp::socket& socket, wait_request& wait) {
    const asio::any_io_executor executor = socket.get_executor();
    auto held = std::make_shared<waiter>(executor, socket);
    const std::shared_ptr<loop_group> group = joinGroup(*wait.bank, wait.version, executor, held);
    if (!group) co_return wait_end::changed;
    const metrics::waiting_poll counted;
    held->timer.expires_after(std::chrono::seconds(wait.seconds));
    held->timer.async_wait([held](const boost::system::error_code& error) {
        if (!error) held->end();
    });
    wait_end end = wait_end::timed_out;
    const auto [error] = co_await socket.async_wait(tcp::socket::wait_read, asValues);
    // Cancelled: by the timer or a wake, which held->changed tells apart.
    if (error != asio::error::operation_aborted) {
        if (error || clientGone(socket)) {
            end = wait_end::gone;
        } else {
            // Pipelined bytes: they wait for this answer; only the timer is watched now.
            co_await held->timer.async_wait(asValues);
        }
    }
    held->active = false;
    held->timer.cancel();
    if (held->changed) {
        wait.woke = std::move(held->states);
        co_return wait_end::changed;
    }
    ++group->ended;
    co_return end;
}

}  // namespace corvane
