// The wait for a change's write: a waiter is a call that finds its way back to its own loop.
#include "service/hooks/recorded_wait.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "service/http/loop_inbox.hpp"

namespace corvane {

namespace {

// Set while this thread's loop runs a flush: a waiter of this loop may then be resumed there.
thread_local bool flushingHere = false;

void runFlush(state_record& record, std::size_t shard,
              const boost::asio::any_io_executor& executor) {
    std::vector<recorded_call> calls;
    const bool more = flushQueued(record, shard, true, calls);
    flushingHere = true;
    for (recorded_call& call : calls) call.done(call.result);
    flushingHere = false;
    // What was queued meanwhile waits for the loop's next turn, so that one busy shard never
    // holds its flushing loop's other connections up.
    if (more) {
        boost::asio::post(executor,
                          [&record, shard, executor] { runFlush(record, shard, executor); });
    }
}

}  // namespace

boost::asio::awaitable<std::error_code> awaitWritten(state_record& record, record_ticket ticket) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(std::error_code)>(
        [&record, ticket, &executor](auto handler) {
            using handler_type = decltype(handler);
            auto held = std::make_shared<handler_type>(std::move(handler));
            loop_inbox* const inbox = &localInbox(executor);
            const std::thread::id thread = std::this_thread::get_id();
            record_done done = [held, inbox, thread, executor](std::error_code result) {
                if (std::this_thread::get_id() != thread) {
                    sendToLoop(*inbox, [held, result] { (*held)(result); });
                } else if (flushingHere) {
                    // Not again inside the resumed request: a flush it makes resumes no other.
                    flushingHere = false;
                    (*held)(result);
                    flushingHere = true;
                } else {
                    // A flush made inside another request's handler (a settle's): the waiter
                    // resumes on its own, after it.
                    boost::asio::post(executor, [held, result] { (*held)(result); });
                }
            };
            std::error_code result;
            switch (awaitRecorded(record, ticket, done, result)) {
                case wait_start::ended:
                    boost::asio::post(executor, [held, result] { (*held)(result); });
                    break;
                case wait_start::flushFirst:
                    boost::asio::post(executor, [&record, shard = ticket.shard, executor] {
                        runFlush(record, shard, executor);
                    });
                    break;
                case wait_start::waiting:
                    break;
            }
        },
        boost::asio::use_awaitable);
}

}  // namespace corvane
