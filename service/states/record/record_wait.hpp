// A request's wait for the write of its change to the state record, without blocking its loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <system_error>

#include "service/states/record/state_record.hpp"

namespace corvane {

// Calls `resume` on `loop`'s thread once the ticket's change has been written and made in
// memory (or its write failed: the error). The first waiter of a loop and shard posts a flush to
// its own loop, where it runs after the handlers already ready, so that the changes of one loop
// turn share one write(2); that flush resumes the loop's waiters of the shard directly.
void whenWritten(state_record& record, record_ticket ticket,
                 const boost::asio::any_io_executor& loop,
                 std::function<void(std::error_code)> resume);

}  // namespace corvane
