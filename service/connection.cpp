// One connection's task: read a head, route it, let the handler answer, send, repeat.
#include "service/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

#include "cmd/corvane-server/log.hpp"
#include "service/answer_render.hpp"
#include "service/exchange.hpp"
#include "service/http_date.hpp"
#include "service/listener.hpp"
#include "service/request_head.hpp"
#include "service/router.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto asValues = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t requestHeadLimit = 64 * 1024;
// The parser needs a whole head, chunk line or trailer section in the input at once; past this
// the read fails. It also keeps each trailer value under the 64 KiB that Beast's fields can
// hold: a longer one throws out of the parser and would end the process.
constexpr std::size_t inputLimit = requestHeadLimit;
// A body the handler left unread is read and dropped up to this much; past it the connection
// closes.
constexpr std::uint64_t drainLimit = 256 * 1024;
constexpr std::size_t bodyChunkSize = 16 * 1024;
constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view redirectType = "text/html; charset=utf-8";

using request_parser = http::request_parser<http::buffer_body>;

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

body_chunk bodyEnd() {
    return bodyPiece({}, true);
}

std::string_view asStd(beast::string_view text) {
    return {text.data(), text.size()};
}

struct connection {
    tcp::socket socket;
    tcp::endpoint peer;
    beast::flat_buffer input{inputLimit};
    std::optional<request_parser> parser;
    std::vector<char> bodyChunk;  // allocated on the first body read
    answer_writer answer;
    body_source body;

    // The answer of the current request, not yet sent.
    std::string output;
    std::error_code writeError;  // once set, nothing more is sent on this connection

    // State of the current request.
    bool http10 = false;
    bool headRequest = false;
    bool keepAlive = false;
    bool expectsContinue = false;
    bool continueSent = false;
    bool answerRendered = false;

    explicit connection(tcp::socket accepted) : socket(std::move(accepted)) {
        boost::system::error_code ignored;
        peer = socket.remote_endpoint(ignored);
        answer.send = [this](const answer_head& head, std::string_view bytes) {
            return renderAnswer(
                {.status = head.status, .contentType = head.contentType, .noSniff = head.noSniff},
                bytes);
        };
        // Only the read path acts on its write's outcome, so only it asks; for every other
        // answer a failed send ends the connection just the same.
        answer.checkPeer = [this] { knownSocketFailure(); };
        body.next = [this] { return nextBodyChunk(); };
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    void beginRequest() {
        parser.emplace();
        parser->header_limit(requestHeadLimit);
        // Bodies are streamed to the handler, so their length needs no limit.
        parser->body_limit(boost::none);
        output.clear();
        http10 = headRequest = expectsContinue = continueSent = answerRendered = false;
        keepAlive = false;
        answer.head = answer_head{};
        answer.written = false;
    }

    // Decides, as the head is rendered, whether this connection serves another request.
    connection_header connectionHeader() {
        if (keepAlive && !parser->is_done()) {
            // A client still waiting for "100 Continue" may or may not send its body: close.
            if (expectsContinue && !continueSent) keepAlive = false;
            const auto remaining = parser->content_length_remaining();
            if (remaining && *remaining > drainLimit) keepAlive = false;
        }
        if (!keepAlive) return connection_header::close;
        return http10 ? connection_header::keep_alive : connection_header::none;
    }

    // Renders the whole answer into the output, which is sent once the handler has returned.
    // Called under a hook's lock, so it makes no system call: a send here would hold the lock
    // through the network stack and serialize every GET of the hook. A failure the socket
    // already knew of when the handler asked (checkPeer) is reported from writeError.
    std::error_code renderAnswer(answer_fields fields, std::string_view bytes) {
        if (writeError) return writeError;
        // The head carries the length of the first write: a second one cannot be framed.
        if (answerRendered) return std::make_error_code(std::errc::operation_not_supported);
        answerRendered = true;
        fields.contentLength = bytes.size();
        fields.connection = connectionHeader();
        appendAnswerHead(output, fields, currentHttpDate());
        if (!headRequest) output.append(bytes);
        return writeError;
    }

    std::error_code knownSocketFailure() {
        int pending = 0;
        socklen_t size = sizeof pending;
        if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
            pending = errno;
        if (pending != 0) writeError = std::error_code(pending, std::system_category());
        return writeError;
    }

    // "400 Bad Request" and the like, after which the connection closes.
    void renderOwnError(unsigned status) {
        keepAlive = false;
        writePlainTextError(answer, status,
                            std::to_string(status) + " " + std::string(reasonPhrase(status)));
    }

    asio::awaitable<body_chunk> nextBodyChunk() {
        if (parser->is_done()) co_return bodyEnd();
        if (expectsContinue && !continueSent) {
            // An interim answer after the final one would corrupt the stream.
            if (answerRendered)
                co_return bodyFailure(std::make_error_code(std::errc::protocol_error));
            continueSent = true;
            auto [error, unused] =
                co_await asio::async_write(socket, asio::buffer(continueAnswer), asValues);
            if (error) {
                writeError = error;
                keepAlive = false;
                co_return bodyFailure(error);
            }
        }
        if (bodyChunk.empty()) bodyChunk.resize(bodyChunkSize);
        auto& piece = parser->get().body();
        for (;;) {
            piece.data = bodyChunk.data();
            piece.size = bodyChunk.size();
            auto [error, unused] = co_await http::async_read_some(socket, input, *parser, asValues);
            const std::size_t got = bodyChunk.size() - piece.size;
            if (error == http::error::need_buffer) error = {};
            if (error) {
                keepAlive = false;  // the request's framing is lost
                co_return bodyFailure(error);
            }
            const bool done = parser->is_done();
            if (got > 0 || done) co_return bodyPiece({bodyChunk.data(), got}, done);
        }
    }

    // Reads and drops what the handler left of the body; false when the connection must close.
    asio::awaitable<bool> drainBody() {
        std::uint64_t dropped = 0;
        while (!parser->is_done()) {
            const body_chunk piece = co_await nextBodyChunk();
            if (piece.error) co_return false;
            dropped += piece.data.size();
            if (dropped > drainLimit) co_return false;
        }
        co_return true;
    }

    asio::awaitable<bool> flushOutput() {
        if (writeError) co_return false;
        if (!output.empty()) {
            auto [error, unused] =
                co_await asio::async_write(socket, asio::buffer(output), asValues);
            if (error) co_return false;
        }
        output.clear();
        co_return true;
    }

    void logPanic(std::string_view failure) { logServingPanic(peerText(peer), failure); }

    void renderRedirect(std::string_view method, const std::string& location) {
        answer_fields fields{.status = 301};
        fields.location = location;
        if (method != "GET" && method != "HEAD") {
            renderAnswer(fields, {});
            return;
        }
        // HEAD gets the same head as GET, Content-Length included, and no body.
        fields.contentType = redirectType;
        renderAnswer(fields, redirectBody(location));
    }

    // Routes the request and has it answered; false when the connection must close at once.
    asio::awaitable<bool> serveRequest() {
        const auto& head = parser->get();
        const std::string_view method = asStd(head.method_string());
        const std::string_view target = asStd(head.target());
        const route_decision decision = dispatch(processRouter(), method, target);
        request req{method, target, decision.query, &body};
        switch (decision.kind) {
            case route_kind::handler: {
                std::optional<std::string> failure;
                try {
                    co_await (*decision.handler)(answer, req);
                } catch (...) {
                    failure = exceptionText(std::current_exception());
                }
                if (failure) {
                    // What was not sent yet is dropped with the connection.
                    logPanic(*failure);
                    co_return false;
                }
                if (!answer.written) renderAnswer({.status = 200}, {});
                break;
            }
            case route_kind::not_found:
                writeNotFound(answer);
                break;
            case route_kind::redirect:
                renderRedirect(method, decision.location);
                break;
            case route_kind::star_options:
                renderAnswer({.status = 200}, {});
                break;
            case route_kind::star_bad:
                if (!http10) keepAlive = false;
                renderAnswer({.status = 400}, {});
                break;
            case route_kind::bad_request:
                renderOwnError(400);
                break;
        }
        co_return !writeError;
    }

    // Removes the line ends that stand before a request line; false when there were none.
    bool dropLeadingEmptyLines() {
        const auto* bytes = static_cast<const char*>(input.data().data());
        std::size_t count = 0;
        while (count < input.size() && (bytes[count] == '\r' || bytes[count] == '\n')) ++count;
        input.consume(count);
        return count != 0;
    }

    asio::awaitable<void> run() {
        for (;;) {
            beginRequest();
            auto [readError, unused] =
                co_await http::async_read_header(socket, input, *parser, asValues);
            if (readError) {
                // Some clients send an empty line after a body; it is not a request. Once the
                // stream has ended nothing follows, and a read past its end never completes.
                if (!streamEnded(readError) && dropLeadingEmptyLines()) continue;
                if (const auto status = statusForUnreadableHead(readError)) {
                    renderOwnError(*status);
                    co_await flushOutput();
                }
                co_return;
            }
            const auto& head = parser->get();
            const head_check check = checkRequestHead(head);
            if (check.refusal != 0) {
                renderOwnError(check.refusal);
                co_await flushOutput();
                co_return;
            }
            http10 = head.version() == 10;
            headRequest = head.method() == http::verb::head;
            keepAlive = parser->keep_alive();
            expectsContinue = check.expectsContinue && !parser->is_done();

            if (!co_await serveRequest()) co_return;
            if (!co_await flushOutput()) co_return;
            if (keepAlive && !parser->is_done()) keepAlive = co_await drainBody();
            if (!keepAlive) co_return;
        }
    }
};

}  // namespace

std::string peerText(const tcp::endpoint& peer) {
    const asio::ip::address address = peer.address();
    std::string text;
    if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
        text = "[";
        text += address.to_string();
        text += ']';
    } else if (address.is_v6()) {
        text = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    } else {
        text = address.to_string();
    }
    text += ':';
    text += std::to_string(peer.port());
    return text;
}

void logServingPanic(std::string_view peer, std::string_view failure) {
    logLine("http: panic serving %v: %v\n%s", peer, failure, callTrace());
}

asio::awaitable<void> serveConnection(tcp::socket socket) {
    setConnectionOptions(socket);
    connection served(std::move(socket));
    try {
        co_await served.run();
    } catch (...) {
        served.logPanic(exceptionText(std::current_exception()));
    }
    // Closing the socket drops whatever of an answer was held back.
}

}  // namespace corvane
