// Awaiting the store's decision of a bank's read or change without blocking the loop.
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "service/states/switch_bank.hpp"

namespace corvane {

namespace {

using decision_handler =
    boost::asio::async_result<boost::asio::use_awaitable_t<>, void(std::error_code)>::handler_type;

// Decided already (by another loop, say): no suspension. Otherwise the handler that resumes
// this coroutine waits in its own frame, and the store's callback holds only its address: the
// wait allocates nothing of its own.
boost::asio::awaitable<std::error_code> awaitDecision(state_store& store, store_ticket ticket) {
    if (const std::optional<std::error_code> ended = store.outcome(ticket)) co_return *ended;
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    std::optional<decision_handler> held;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(std::error_code)>(
        [&store, ticket, &executor, &held](decision_handler handler) {
            held.emplace(std::move(handler));
            store.whenDecided(ticket, executor, [&held](std::error_code result) {
                // Resuming may end this frame, and `held` with it: the handler leaves it first.
                decision_handler resume = std::move(*held);
                held.reset();
                std::move(resume)(result);
            });
        },
        boost::asio::use_awaitable);
}

boost::asio::awaitable<std::error_code> decidedAlready(std::error_code error) {
    co_return error;
}

}  // namespace

boost::asio::awaitable<void> awaitRead(switch_bank& bank, bank_read& got, std::string& ownBody,
                                       read_mode mode, read_condition condition) {
    while (got.pending.ticket) {
        const std::size_t bodyStart = got.pending.bodyStart;
        const std::error_code error = co_await awaitDecision(*bank.store_, got.pending.ticket);
        switch (got.pending.next) {
            case pending_read::then::readAgain:
                // Whatever its outcome, the take decides again from what it left in memory.
                ownBody.resize(bodyStart);
                got = bank.readAdmitted(ownBody, mode, condition);
                continue;
            case pending_read::then::admitted:
                ownBody.resize(bodyStart);
                if (error) {
                    got = bank_read{};
                    got.error = error;
                    co_return;
                }
                got = bank.readAdmitted(ownBody, mode, condition);
                continue;
            case pending_read::then::answer:
                break;
        }
        if (error) {
            if (got.take) got.take->cancel();
            got = bank_read{};
            got.error = error;
            ownBody.resize(bodyStart);
            co_return;
        }
        if (const std::unique_ptr<deferred_take> deferred = std::move(got.pending.deferred)) {
            got = bank.readDecided(*deferred, ownBody, condition);
            co_return;
        }
        got.pending = pending_read{};
    }
}

// Not a coroutine itself: a POST's wait is the one frame of awaitDecision.
boost::asio::awaitable<std::error_code> awaitStore(switch_bank& bank, bank_change change) {
    if (change.error || !change.pending) return decidedAlready(change.error);
    return awaitDecision(*bank.store_, change.pending);
}

}  // namespace corvane
