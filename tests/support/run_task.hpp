// Runs one coroutine to its end on an io_context of its own, as a test calls a handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace corvane::testing {

// Rethrows what the task threw.
inline void runTask(boost::asio::awaitable<void> task) {
    boost::asio::io_context context;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::testing
