// The body of a request through the real parser: pieces taken from bytes already read give the
// same body, fault and leftover as pieces read from the socket, wherever the bytes were split.
#include "service/http/request/request_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "service/http/request/field_arena.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What reading one body gave.
struct body_outcome {
    // The data of the pieces joined, so that two readings can be equal although their pieces were
    // cut at different places.
    std::string data;
    std::error_code error;
    bool end = false;
    std::string leftover;  // the bytes after the body: the input's, then the socket's
    // Compares all four fields, so one EXPECT_EQ checks the body, its fault, its end and what was
    // left over.
    bool operator==(const body_outcome&) const = default;
};

// Reads the body of `raw` (a head and what follows it) with the first `arrived` bytes after the
// head already in the input and the rest sent over a socket; with `useReady`, every piece the
// input can give is taken without a read.
body_outcome readBody(const std::string& raw, std::size_t arrived, bool useReady) {
    // Port 0 lets the system choose a free port. The client can connect before accept is called
    // because the listening socket queues the connection, which lets a single thread set up both
    // ends.
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();

    // The head must be complete in raw: the offset is that of the first byte after its blank line.
    const std::size_t headEnd = raw.find("\r\n\r\n") + 4;
    boost::beast::flat_buffer input(64 * 1024);
    // Capped at the size of raw, so a count of arrived bytes beyond its end simply means that
    // everything has arrived.
    const std::size_t inInput = std::min(raw.size(), headEnd + arrived);
    asio::buffer_copy(input.prepare(inInput), asio::buffer(raw.data(), inInput));
    // Bytes copied into the prepared space become readable in the buffer only once they are
    // committed.
    input.commit(inInput);
    // This write blocks and nobody reads yet, so what is sent has to fit the sockets' own buffers.
    // The longest case here is about 17 KB.
    asio::write(client, asio::buffer(raw.data() + inInput, raw.size() - inInput));
    // The end of the stream lets a body that was cut short finish with an error instead of waiting
    // for more, and it also ends the loop that collects the leftover.
    client.shutdown(tcp::socket::shutdown_send);

    // Declared before the parser so that it is destroyed after it: the parser's fields are
    // allocated through this arena.
    corvane::field_arena arena;
    corvane::request_parser parser(std::piecewise_construct, std::make_tuple(),
                                   std::make_tuple(corvane::request_allocator(&arena)));
    // Lifts the parser's own limit on body size, so that no case fails for its length.
    parser.body_limit(boost::none);
    boost::system::error_code headError;
    // The parser stops after the head, and only the bytes it took are removed. The start of the
    // body stays in the input for the body source.
    input.consume(parser.put(input.data(), headError));
    EXPECT_FALSE(headError) << headError.message();
    EXPECT_TRUE(parser.is_header_done());

    corvane::request_body body(server, input);
    corvane::beginBody(body, parser, false);
    body_outcome outcome;
    auto task = [&]() -> asio::awaitable<void> {
        for (;;) {
            std::optional<corvane::body_chunk> piece;
            // An empty result from ready() is no fault. It means that the input can give no piece
            // now, and the loop falls back to next(), which may read from the socket.
            if (useReady) piece = body.source.ready();
            if (!piece) piece = co_await body.source.next();
            // Appended before the checks, so data that comes together with the end or an error
            // still counts.
            outcome.data.append(piece->data);
            if (piece->error || piece->end) {
                outcome.error = piece->error;
                outcome.end = piece->end;
                co_return;
            }
        }
    };
    // An exception in the coroutine reaches only this completion handler. It is kept and thrown
    // again after run() has returned, so that the test fails instead of comparing a half-filled
    // outcome.
    std::exception_ptr failure;
    asio::co_spawn(context, task(), [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure) std::rethrow_exception(failure);

    outcome.leftover.assign(static_cast<const char*>(input.data().data()), input.size());
    boost::system::error_code readError;
    char rest[4096];
    // Reads until the socket reports its end. Bytes the body reader took too many of would be
    // missing here, and bytes it left unread show up.
    for (std::size_t got;
         (got = server.read_some(asio::buffer(rest), readError)) > 0 || !readError;)
        outcome.leftover.append(rest, got);
    return outcome;
}

// A second request right behind the body. It must turn up whole in the leftover, whichever way the
// body was read.
const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";

struct framing_case {
    const char* name;
    std::string raw;
};

// Both chunked and counted bodies spell [1,2,3] in the short cases: chunks of 3 and 4 bytes make
// the same seven. The faulty cases have no following request, and there the error itself must be
// the same at each split.
const std::vector<framing_case> framingCases = {
    {"a length", "POST /a HTTP/1.1\r\nContent-Length: 7\r\n\r\n[1,2,3]" + next},
    {"no body", "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + next},
    {"chunks, an extension and a trailer",
     "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1,\r\n4;x=y\r\n2,3]\r\n"
     "0\r\nT: v\r\n\r\n" +
         next},
    {"a bad chunk size",
     "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1,\r\nzz\r\n"},
    {"a body cut short", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n[1,2,3]"},
    {"chunks cut short", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[1,"},
    {"a body longer than a piece",
     "POST /a HTTP/1.1\r\nContent-Length: 17000\r\n\r\n" + std::string(17000, ' ') + next},
};

TEST(RequestBody, ArrivedBytesGiveTheSameBodyAtEverySplit) {
    for (const framing_case& c : framingCases) {
        const std::size_t after = c.raw.size() - (c.raw.find("\r\n\r\n") + 4);
        // The reference: nothing has arrived with the head, so the whole body comes through the
        // socket.
        const body_outcome streamed = readBody(c.raw, 0, false);
        EXPECT_TRUE(streamed.end || streamed.error) << c.name;
        std::vector<std::size_t> splits;
        if (after < 1000) {
            for (std::size_t at = 0; at <= after; ++at) splits.push_back(at);
        } else {
            // Trying each split of the long body would open two connections for each of its 17000
            // bytes. These lie around 16384 and around the body's end, where 17001 means that one
            // byte of the next request has arrived too.
            splits = {0, 1, 2, 16383, 16384, 16385, 16999, 17000, 17001, after};
        }
        for (const std::size_t at : splits) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(at) + " bytes arrived");
            EXPECT_EQ(readBody(c.raw, at, true), streamed);
            EXPECT_EQ(readBody(c.raw, at, false), streamed);
        }
    }
}

// The three bytes of the body already lie in the input, yet ready() must give nothing, because
// beginBody is told by its last argument that the client waits for 100 Continue. In readBody that
// argument is false and the same kind of bytes may be taken at once.
TEST(RequestBody, AClientWaitingForContinueGetsNoPieceFromTheInput) {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    const std::string raw =
        "POST /a HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n[1]";
    boost::beast::flat_buffer input(64 * 1024);
    asio::buffer_copy(input.prepare(raw.size()), asio::buffer(raw));
    input.commit(raw.size());
    corvane::field_arena arena;
    corvane::request_parser parser(std::piecewise_construct, std::make_tuple(),
                                   std::make_tuple(corvane::request_allocator(&arena)));
    boost::system::error_code error;
    input.consume(parser.put(input.data(), error));
    ASSERT_TRUE(parser.is_header_done());
    corvane::request_body body(server, input);
    corvane::beginBody(body, parser, true);
    EXPECT_FALSE(body.source.ready());
}

}  // namespace
