// A request's body as a stream over the HTTP parser: "100 Continue", chunks, and the drain of
// what the handler left unread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "service/http/exchange.hpp"
#include "service/http/request/request_fields.hpp"

namespace corvane {

using request_parser =
    boost::beast::http::request_parser<boost::beast::http::buffer_body, request_allocator>;

// The most of a body one piece holds.
inline constexpr std::size_t bodyPieceSize = 16 * 1024;

// The body of the request being served, read from the connection's socket and input.
struct request_body {
    boost::asio::ip::tcp::socket& socket;
    boost::beast::flat_buffer& input;
    request_parser* parser = nullptr;
    std::vector<char> chunk;  // allocated on the first read
    bool expectsContinue = false;
    bool continueSent = false;
    bool framingLost = false;    // a read failed, so the next request cannot be found
    std::error_code writeError;  // "100 Continue" could not be sent, so nothing more can be
    body_source source;          // what the handler reads

    request_body(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& input);
    request_body(const request_body&) = delete;
    request_body& operator=(const request_body&) = delete;
};

// Starts the body of a new request whose head the parser has read.
void beginBody(request_body& body, request_parser& parser, bool expectsContinue);

// The next piece of the body; sends "100 Continue" first when the client waits for it.
boost::asio::awaitable<body_chunk> nextBodyChunk(request_body& body);

// The next piece from what the input already holds, without a read or "100 Continue"; nothing
// when those are needed first, and the caller goes on with nextBodyChunk.
std::optional<body_chunk> readyBodyChunk(request_body& body);

// Reads and drops what is left of the body; false when it failed or passed the limit.
boost::asio::awaitable<bool> drainBody(request_body& body, std::uint64_t limit);

}  // namespace corvane
