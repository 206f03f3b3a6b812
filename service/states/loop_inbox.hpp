// Calls for one worker's event loop that any thread may hand over; the loop runs them itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace corvane {

struct loop_inbox;

// The inbox of the loop whose thread calls this, made at its first use there (on that loop's
// executor) and kept for the life of the process. Call only on that loop's thread.
loop_inbox& localInbox(const boost::asio::any_io_executor& executor);

// Hands the call to the inbox's loop from any thread; the loop runs it soon, in the order
// given. The workers' loops take no locks of their own (Asio's UNSAFE hint), so no other thread
// may post to them: this goes through a mutex and an eventfd instead.
void sendToLoop(loop_inbox& inbox, std::function<void()> call);

}  // namespace corvane
