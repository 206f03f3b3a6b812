// The request body read through the parser in pieces of a fixed buffer, as the handler asks.
#include "service/http/request/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <string_view>

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto asValues = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

body_chunk bodyFailure(std::error_code error) {
    body_chunk chunk;
    chunk.error = error;
    return chunk;
}

body_chunk bodyPiece(std::string_view data, bool end) {
    body_chunk chunk;
    chunk.data = data;
    chunk.end = end;
    return chunk;
}

}  // namespace

request_body::request_body(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& input)
    : socket(socket), input(input) {
    source.next = [this] { return nextBodyChunk(*this); };
    source.ready = [this] { return readyBodyChunk(*this); };
}

void beginBody(request_body& body, request_parser& parser, bool expectsContinue) {
    body.parser = &parser;
    body.expectsContinue = expectsContinue;
    body.continueSent = false;
}

asio::awaitable<body_chunk> nextBodyChunk(request_body& body) {
    request_parser& parser = *body.parser;
    if (parser.is_done()) co_return bodyPiece({}, true);
    if (body.expectsContinue && !body.continueSent) {
        // The final answer goes out only after the handler returns, so this one comes first.
        body.continueSent = true;
        auto [error, unused] =
            co_await asio::async_write(body.socket, asio::buffer(continueAnswer), asValues);
        if (error) {
            body.writeError = error;
            co_return bodyFailure(error);
        }
    }
    if (body.chunk.empty()) body.chunk.resize(bodyPieceSize);
    auto& piece = parser.get().body();
    for (;;) {
        piece.data = body.chunk.data();
        piece.size = body.chunk.size();
        auto [error, unused] =
            co_await http::async_read_some(body.socket, body.input, parser, asValues);
        const std::size_t got = body.chunk.size() - piece.size;
        if (error == http::error::need_buffer) error = {};
        if (error) {
            body.framingLost = true;
            co_return bodyFailure(error);
        }
        const bool done = parser.is_done();
        if (got > 0 || done) co_return bodyPiece({body.chunk.data(), got}, done);
    }
}

std::optional<body_chunk> readyBodyChunk(request_body& body) {
    request_parser& parser = *body.parser;
    if (parser.is_done()) return bodyPiece({}, true);
    if (body.expectsContinue && !body.continueSent) return std::nullopt;
    // What the parser takes of the input here is what async_read_some would take before it
    // reads the socket, so the pieces hold the same bytes as nextBodyChunk's.
    if (body.chunk.empty()) body.chunk.resize(bodyPieceSize);
    auto& piece = parser.get().body();
    while (body.input.size() != 0) {
        piece.data = body.chunk.data();
        piece.size = body.chunk.size();
        boost::system::error_code error;
        const std::size_t used = parser.put(body.input.data(), error);
        body.input.consume(used);
        const std::size_t got = body.chunk.size() - piece.size;
        const bool needMore = error == http::error::need_more;
        if (error == http::error::need_buffer || needMore) error = {};
        if (error) {
            body.framingLost = true;
            return bodyFailure(error);
        }
        const bool done = parser.is_done();
        if (got > 0 || done) return bodyPiece({body.chunk.data(), got}, done);
        // The rest of a chunk line or of the body is still to come: only a read brings it.
        if (needMore || used == 0) break;
    }
    return std::nullopt;
}

asio::awaitable<bool> drainBody(request_body& body, std::uint64_t limit) {
    std::uint64_t dropped = 0;
    while (!body.parser->is_done()) {
        const body_chunk piece = co_await nextBodyChunk(body);
        if (piece.error) co_return false;
        dropped += piece.data.size();
        if (dropped > limit) co_return false;
    }
    co_return true;
}

}  // namespace corvane
