// Delivering an answer on a real loopback connection: text and shared bodies, a body in a sealed
// memory file, HEAD without its body, an earlier failure, and the wait for the peer's
// acknowledgement of an answer that took momentary values.
#include "service/http/answer/answer_send.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "service/states/switch_bank.hpp"
#include "tests/support/bank_decided.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both sockets share one io_context, which runs only inside deliver; everything else here is
// blocking calls on the caller's thread. The context is declared first because the sockets are
// built from it and have to be destroyed before it.
struct loopback_pair {
    asio::io_context context;
    tcp::socket server{context};
    tcp::socket peer{context};
    std::string head;

    // receiveBuffer: the peer's, set before it connects (0: the system's).
    explicit loopback_pair(int receiveBuffer = 0) {
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        peer.open(tcp::v4());
        // An explicit size also stops the kernel from growing this buffer by itself, so a peer
        // that does not read soon holds the sender back.
        if (receiveBuffer > 0)
            ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                         sizeof receiveBuffer);
        // Connecting before accepting does not deadlock on one thread: the acceptor already
        // listens, and the kernel completes the handshake in its backlog.
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    std::error_code deliver(corvane::answer_value& answer, bool headRequest = false,
                            std::error_code failed = {}) {
        auto done = asio::co_spawn(
            context,
            corvane::deliverAnswer(server, answer, head, corvane::connection_header::none,
                                   headRequest, failed),
            asio::use_future);
        // run returns once the coroutine has ended, so the future is ready when get reads it, and
        // get rethrows what the coroutine threw. run leaves the context stopped; without restart a
        // second deliver would start nothing and wait forever in get.
        context.run();
        context.restart();
        return done.get();
    }
    // Everything the peer can read until the server's end closes.
    std::string peerReadsAll() {
        // Bytes already sent still arrive ahead of the end of the stream. Without this shutdown
        // the read below would never return, and after it this pair can deliver nothing more.
        server.shutdown(tcp::socket::shutdown_send);
        std::string got;
        boost::system::error_code error;
        // Reading until the end always reports an error, normally eof, so the overload that throws
        // cannot be used.
        asio::read(peer, asio::dynamic_buffer(got), error);
        return got;
    }
};

// The separator is four bytes long: in "A: b\r\n\r\nxy" it is found at 4 and the body "xy" starts
// at 8.
std::string bodyAfterHead(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? "no head" : bytes.substr(end + 4);
}

TEST(AnswerSend, EachFormOfBodyArrivesAfterItsHead) {
    // The last two rows make the same call and differ only in length, 4 bytes against 40960, so
    // this text must stay long enough to be kept in a memory file.
    const std::string longText(40 * 1024, '7');
    struct row {
        const char* what;
        std::function<void(corvane::answer_value&)> fill;
        std::string body;
    };
    const row rows[] = {
        {"its own text",
         [](corvane::answer_value& a) { corvane::startAnswer(a, {}).append("[1,2]\n"); },
         "[1,2]\n"},
        {"a shared text",
         [](corvane::answer_value& a) {
             corvane::startAnswer(a, {});
             a.sharedBody = corvane::keepRenderedBody("[3]\n");
         },
         "[3]\n"},
        {"a shared memory file",
         [&](corvane::answer_value& a) {
             corvane::startAnswer(a, {});
             a.sharedBody = corvane::keepRenderedBody(longText);
         },
         longText},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const bool headRequest : {false, true}) {
            // Each run needs a new pair, since peerReadsAll ends the server's sending side.
            loopback_pair pair;
            corvane::answer_value answer;
            r.fill(answer);
            EXPECT_FALSE(pair.deliver(answer, headRequest));
            const std::string got = pair.peerReadsAll();
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 40);
            // The length is that of the full body for HEAD too: "[1,2]\n" announces 6 although no
            // body follows.
            EXPECT_NE(got.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"),
                      std::string::npos);
            EXPECT_EQ(bodyAfterHead(got), headRequest ? "" : r.body);
        }
    }
}

TEST(AnswerSend, AnEarlierFailureSendsNothing) {
    loopback_pair pair;
    corvane::answer_value answer;
    corvane::startAnswer(answer, {}).append("never");
    const std::error_code reset = std::make_error_code(std::errc::connection_reset);
    EXPECT_EQ(pair.deliver(answer, false, reset), reset);
    EXPECT_EQ(pair.peerReadsAll(), "");
}

TEST(AnswerSend, AnAnswerWithATakeIsDeliveredOnceThePeerHasAcknowledgedIt) {
    auto bank = corvane::switch_bank::make("h", 100000, {0});
    const std::vector<std::optional<std::int64_t>> five = {5};
    ASSERT_FALSE(corvane::testing::storeDecided(*bank, five));
    // A small window: most of the answer waits at the server until the peer reads.
    loopback_pair pair(4096);
    corvane::answer_value answer;
    std::string& body = corvane::startAnswer(answer, {});
    corvane::bank_read got = corvane::testing::readDecided(*bank, body);
    // Without a take the delivery would have no acknowledgement to wait for, and the test would
    // pass without showing anything.
    ASSERT_TRUE(got.take);
    answer.take = std::move(got.take);
    const std::size_t length = answer.body.size();
    std::string received;
    // deliver blocks this thread until the peer has taken the answer, so the peer has to read on
    // another one.
    std::thread reader([&] {
        boost::system::error_code error;
        std::string piece(4096, '\0');
        // The server's end stays open, so the loop cannot wait for eof; it stops when the bytes
        // after the head reach the body's length.
        while (received.size() < length + 40 && !error) {
            const std::size_t n = pair.peer.read_some(asio::buffer(piece), error);
            received.append(piece, 0, n);
            if (received.find("\r\n\r\n") != std::string::npos &&
                bodyAfterHead(received).size() == length)
                break;
        }
    });
    // This must not become an ASSERT: returning with the reader unjoined would end the process.
    // Only after the join may this thread look at what was received.
    EXPECT_FALSE(pair.deliver(answer));
    reader.join();
    EXPECT_EQ(bodyAfterHead(received).size(), length);
    EXPECT_EQ(bodyAfterHead(received).substr(0, 3), "[5,");
}

}  // namespace
