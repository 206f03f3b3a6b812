// Holding a waiting read on its connection until its hook changes, its time is up, or its
// client goes away.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/http/waiting/wait_request.hpp"

namespace corvane {

enum class wait_end {
    changed,    // the states moved past the version the client holds
    timed_out,  // the wait's seconds are over
    gone,       // the client closed its side or the connection failed
};

// Waits on the connection's own loop: no thread, no lock, only a timer and a small record in
// the hook's waiters, which a change of states wakes from any thread by posting to this loop.
// Bytes the client sends meanwhile (a pipelined request) are left unread for later. A change
// that ends the wait leaves the states it made in `wait.woke`.
boost::asio::awaitable<wait_end> awaitChange(boost::asio::ip::tcp::socket& socket,
                                             wait_request& wait);

}  // namespace corvane
