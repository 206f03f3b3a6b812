// Waiting for the peer's acknowledgement: real loopback connections whose peer reads all, part or
// nothing of what was sent, then closes or resets.
#include "service/http/waiting/delivery_wait.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using corvane::ack_status;

// A connected pair on loopback: `server` the side that sends, `peer` the raw client socket, made
// with a small receive buffer so that a large send stays partly unacknowledged.
struct loopback_pair {
    asio::io_context context;
    tcp::socket server{context};
    tcp::socket peer{context};

    loopback_pair() {
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        peer.open(tcp::v4());
        const int small = 4096;
        ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        server.non_blocking(true);
    }
    // Writes as much of `bytes` as the socket takes now; returns how much that was.
    std::size_t sendSome(std::size_t bytes) {
        const std::string data(bytes, 'x');
        boost::system::error_code error;
        return server.write_some(asio::buffer(data), error);
    }
    // Reads exactly `bytes` on the peer side.
    void peerReads(std::size_t bytes) {
        std::string into(bytes, '\0');
        asio::read(peer, asio::buffer(into));
    }
    void peerResets() {
        const linger abort{1, 0};
        ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        peer.close();
    }
    std::error_code await() {
        auto done = asio::co_spawn(context, corvane::awaitAcknowledged(server), asio::use_future);
        context.run();
        context.restart();
        return done.get();
    }
};

TEST(DeliveryWait, NothingSentIsAcknowledgedAtOnce) {
    loopback_pair pair;
    EXPECT_EQ(corvane::readAcknowledged(pair.server.native_handle()).status,
              ack_status::acknowledged);
    EXPECT_FALSE(pair.await());
}

TEST(DeliveryWait, HowThePeerEndsDecides) {
    struct row {
        const char* what;
        bool readsAll;
        bool resets;  // else an orderly close
        ack_status settled;
    };
    const row rows[] = {
        {"reads all, then closes", true, false, ack_status::acknowledged},
        {"reads all, then resets", true, true, ack_status::acknowledged},
        {"reads part, then resets", false, true, ack_status::failed},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        loopback_pair pair;
        const std::size_t sent = pair.sendSome(1 << 20);
        ASSERT_GT(sent, 0u);
        // The peer's small window leaves most of it queued at the server.
        EXPECT_EQ(corvane::readAcknowledged(pair.server.native_handle()).status,
                  ack_status::pending);
        pair.peerReads(r.readsAll ? sent : 1024);
        if (r.resets) {
            pair.peerResets();
        } else {
            pair.peer.shutdown(tcp::socket::shutdown_both);
        }
        const std::error_code error = pair.await();
        if (r.settled == ack_status::acknowledged) {
            EXPECT_FALSE(error) << error.message();
        } else {
            EXPECT_EQ(error, std::error_code(ECONNRESET, std::system_category()));
        }
        EXPECT_EQ(corvane::readAcknowledged(pair.server.native_handle()).status, r.settled);
    }
}

TEST(DeliveryWait, WaitsWhileThePeerReadsSlowly) {
    loopback_pair pair;
    const std::size_t sent = pair.sendSome(1 << 20);
    ASSERT_GT(sent, 0u);
    std::thread reader([&] {
        for (std::size_t done = 0; done < sent;) {
            const std::size_t piece = std::min<std::size_t>(4096, sent - done);
            pair.peerReads(piece);
            done += piece;
        }
    });
    EXPECT_FALSE(pair.await());
    reader.join();
    EXPECT_EQ(corvane::readAcknowledged(pair.server.native_handle()).status,
              ack_status::acknowledged);
}

}  // namespace
