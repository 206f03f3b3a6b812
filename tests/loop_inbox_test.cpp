// Calls handed to a loop from other threads run on the loop's own thread, each once, in order.
#include "service/states/loop_inbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

namespace {

TEST(LoopInbox, CallsFromManyThreadsRunOnTheLoopOnceEachInTheirOrder) {
    // A loop as the workers run it: no locks of its own.
    boost::asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE};
    corvane::loop_inbox* inbox = nullptr;
    std::atomic<bool> ready{false};
    std::thread::id loopThread;
    constexpr int senders = 4, each = 2000;
    std::vector<std::vector<int>> seen(senders);  // touched on the loop's thread only
    int ran = 0;
    bool elsewhere = false;
    std::thread loop([&] {
        loopThread = std::this_thread::get_id();
        auto guard = boost::asio::make_work_guard(context);
        boost::asio::post(context, [&] {
            inbox = &corvane::localInbox(context.get_executor());
            ready = true;
        });
        context.run();
    });
    while (!ready) std::this_thread::yield();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < each; ++i) {
                corvane::sendToLoop(*inbox, [&, s, i] {
                    if (std::this_thread::get_id() != loopThread) elsewhere = true;
                    seen[s].push_back(i);
                    // The last call of all stops the loop.
                    if (++ran == senders * each) context.stop();
                });
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    loop.join();
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(ran, senders * each);
    for (int s = 0; s < senders; ++s) {
        ASSERT_EQ(seen[s].size(), static_cast<std::size_t>(each));
        for (int i = 0; i < each; ++i) EXPECT_EQ(seen[s][i], i);
    }
}

}  // namespace
