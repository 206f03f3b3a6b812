// One connection's task: read a head, check it, have it answered, send, decide whether to go on.
#include "service/http/connection/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "service/http/answer/answer_send.hpp"
#include "service/http/answer/respond.hpp"
#include "service/http/connection/serving_panic.hpp"
#include "service/http/exchange.hpp"
#include "service/http/request/field_arena.hpp"
#include "service/http/request/request_body.hpp"
#include "service/http/request/request_conditions.hpp"
#include "service/http/request/request_head.hpp"
#include "service/http/request/simple_request.hpp"
#include "service/http/router.hpp"
#include "service/http/waiting/long_poll.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto asValues = asio::as_tuple(asio::use_awaitable);

// The parser needs a whole head, chunk line or trailer section in the input at once; past this
// the read fails. It also keeps each trailer value under the 64 KiB that Beast's fields can
// hold: a longer one throws out of the parser and would end the process.
constexpr std::size_t inputLimit = requestHeadLimit;

// Room the input buffer grew to past this size is given back once a request has been answered,
// so that what it holds for a client that does not read is only the bytes it has read ahead.
constexpr std::size_t keptInput = 16 * 1024;
// Answer storage up to this size is kept for the connection's next answers.
constexpr std::size_t keptStorage = 64 * 1024;

std::string_view asStd(beast::string_view text) {
    return {text.data(), text.size()};
}

// The general parser of one request and the storage of its fields, which are allocated here
// first, and from the heap only past it.
struct head_parser {
    field_arena fieldArena;
    request_parser parser{std::piecewise_construct, std::make_tuple(),
                          std::make_tuple(request_allocator(&fieldArena))};
};

// What every request touches comes first, so that it shares few cache lines: with thousands of
// connections on a core, each request finds its connection's state out of the cache.
struct connection {
    tcp::socket socket;
    beast::flat_buffer input{inputLimit};
    // A request read by the simple reader: its views point into the input, whose bytes of the
    // request are consumed only once the answer is made. The body is given in pieces of the
    // parser's size from `simpleBodyRest`.
    simple_request simple;
    std::string_view simpleBodyRest;
    bool simpleRead = false;

    // State of the current request.
    bool http10 = false;
    bool headRequest = false;
    bool keepAlive = false;
    metrics::method_kind countedAs = metrics::method_kind::other;  // the current answer's

    answer_value answer;
    std::string head;  // the rendered head of the current answer
    body_source simpleBody;

    // Made for a request only when the simple reader leaves it to the parser, and dropped with
    // it: most connections never need one, and it is larger than all the rest.
    std::unique_ptr<head_parser> parsing;
    request_parser* parser = nullptr;  // parsing's, while there is one
    request_body body{socket, input};
    // Conditional GETs: repeated If-None-Match or Prefer fields joined; the wait last held.
    std::string joinedNoneMatch, joinedModifiedSince, joinedPrefer;
    wait_request waited;
    tcp::endpoint peer;
    const metrics::open_connection counted;

    explicit connection(tcp::socket accepted) : socket(std::move(accepted)) {
        boost::system::error_code ignored;
        peer = socket.remote_endpoint(ignored);
        simpleBody.ready = [this] { return std::optional<body_chunk>(takeSimplePiece()); };
        simpleBody.next = [this] { return nextSimplePiece(); };
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    void beginRequest() {
        parser = nullptr;
        parsing.reset();
        simpleRead = false;
        simpleBodyRest = {};
        clearAnswer(answer);
        http10 = headRequest = keepAlive = false;
    }

    void startParser() {
        parsing = std::make_unique<head_parser>();
        parser = &parsing->parser;
        parser->header_limit(requestHeadLimit);
        // Bodies are streamed to the handler, so their length needs no limit.
        parser->body_limit(boost::none);
    }

    // The next piece of a simple request's body, cut as the parser would cut it.
    body_chunk takeSimplePiece() {
        const std::size_t size = std::min(simpleBodyRest.size(), bodyPieceSize);
        body_chunk piece;
        piece.data = simpleBodyRest.substr(0, size);
        simpleBodyRest.remove_prefix(size);
        piece.end = simpleBodyRest.empty();
        return piece;
    }
    asio::awaitable<body_chunk> nextSimplePiece() { co_return takeSimplePiece(); }

    std::string_view requestMethod() const {
        return simpleRead ? simple.method : asStd(parser->get().method_string());
    }
    std::string_view requestTarget() const {
        return simpleRead ? simple.target : asStd(parser->get().target());
    }

    request_framing framing() const {
        request_framing now;
        if (simpleRead) {
            now.keepAlive = keepAlive;
            now.bodyDone = simpleBodyRest.empty();
            now.bodyRemaining = simpleBodyRest.size();
            return now;
        }
        now.keepAlive = keepAlive && !body.framingLost;
        now.http10 = http10;
        now.bodyDone = parser->is_done();
        now.awaitsContinue = body.expectsContinue && !body.continueSent;
        if (const auto remaining = parser->content_length_remaining())
            now.bodyRemaining = *remaining;
        return now;
    }

    // Before the send: the request's storage given back, an empty 200 where nothing was
    // written, and whether the connection goes on decided; returns the Connection header.
    connection_header beginSend() {
        countedAs = countedMethod();
        if (!answer.written) startAnswer(answer, answer_head{});
        // Read before the release: a simple request's body views go with its bytes.
        const request_framing now = framing();
        releaseHeadStorage();
        const connection_header decided = connectionAfter(now, answer);
        keepAlive = decided != connection_header::close;
        return decided;
    }

    // After the delivery: the answer settled with how it ended, storage grown for it let go.
    // False when the connection must close.
    bool endSend(std::error_code error) {
        settleAnswer(answer, error);
        if (!error)
            metrics::countAnswer(countedAs, answer.head.status,
                                 head.size() + (headRequest ? 0 : answerBodyLength(answer)));
        releaseLargeStorage();
        return !error;
    }

    // Storage grown for one large answer is not kept by a connection that may idle for long.
    void releaseLargeStorage() {
        answer.sharedBody.reset();
        if (answer.body.capacity() > keptStorage) std::string().swap(answer.body);
        if (head.capacity() > keptStorage) std::string().swap(head);
    }

    // Once the answer is made, nothing reads the request's fields and target (a redirect has its
    // own text of the target), nor the room of the input beyond the bytes read ahead. They go
    // back, so that an answer a client does not read holds no more than the head limit's worth
    // of input and method, and a redirect's text: not the target twice over, nor a head of many
    // small fields, each kept in an allocation larger than its text.
    void releaseHeadStorage() {
        if (simpleRead) {
            input.consume(simple.length);
            simple = simple_request{};
            simpleBodyRest = {};
        } else if (parser) {
            auto& message = parser->get();
            message.clear();
            message.target({});
        }
        if (input.capacity() > keptInput) input.shrink_to_fit();
    }

    // How the metrics count the request's method; "other" for a head not read whole.
    metrics::method_kind countedMethod() const {
        if (simpleRead) {
            if (simple.method == "GET") return metrics::method_kind::get;
            if (simple.method == "POST") return metrics::method_kind::post;
            if (simple.method == "HEAD") return metrics::method_kind::head;
            return metrics::method_kind::other;
        }
        if (!parser || !parser->is_header_done()) return metrics::method_kind::other;
        switch (parser->get().method()) {
            case http::verb::get:
                return metrics::method_kind::get;
            case http::verb::post:
                return metrics::method_kind::post;
            case http::verb::head:
                return metrics::method_kind::head;
            default:
                return metrics::method_kind::other;
        }
    }

    // The request as the handler sees it. `held` is the wait it was held for already, if any.
    request requestFor(const route_decision& decision, const wait_request* held) {
        request req;
        req.method = requestMethod();
        req.target = requestTarget();
        req.rawQuery = decision.query;
        if (simpleRead) {
            req.body = &simpleBody;
            req.ifNoneMatch = simple.ifNoneMatch;
            req.ifModifiedSince = simple.ifModifiedSince;
        } else {
            req.body = &body.source;
            req.ifNoneMatch =
                joinedField(parser->get(), http::field::if_none_match, joinedNoneMatch);
            // Two fields join into a value that is no date, so the condition is ignored.
            req.ifModifiedSince =
                joinedField(parser->get(), http::field::if_modified_since, joinedModifiedSince);
        }
        // A wait is asked for only with a condition to wait on.
        if (!req.ifNoneMatch.empty() || !req.ifModifiedSince.empty())
            req.prefer = simpleRead ? simple.prefer
                                    : joinedField(parser->get(), http::field::prefer, joinedPrefer);
        req.waited = held;
        return req;
    }

    // The server's own error answer to a request it cannot take; the connection then closes.
    asio::awaitable<void> refuse(unsigned status) {
        writeOwnError(answer, status);
        const connection_header decided = beginSend();
        endSend(
            co_await deliverAnswer(socket, answer, head, decided, headRequest, body.writeError));
    }

    // Reads a simple request whole when the input holds one (simpleRead), else the head through
    // the parser, offering it no more than the head limit: a head that is not complete within
    // those bytes fails with header_limit, wherever its excess lies.
    asio::awaitable<boost::system::error_code> readHead() {
        std::size_t headBytes = 0;
        bool maybeSimple = true;
        std::size_t partialBytes = 0;  // the input's size when it last held a partial head
        for (;;) {
            if (input.size() != 0) {
                // The parser takes no byte of a head before it has all of it, so until then the
                // input still starts with the request.
                const std::string_view bytes(static_cast<const char*>(input.data().data()),
                                             input.size());
                if (maybeSimple && headBytes == 0 &&
                    (partialBytes == 0 || mayEndHead(bytes, partialBytes))) {
                    const simple_read got = readSimpleRequest(bytes, requestHeadLimit, simple);
                    if (got == simple_read::whole) {
                        simpleRead = true;
                        co_return boost::system::error_code();
                    }
                    maybeSimple = got == simple_read::partial;
                    partialBytes = bytes.size();
                }
                if (!parser) startParser();
                const std::size_t allowed = requestHeadLimit - headBytes;
                const std::size_t offered = std::min(input.size(), allowed);
                boost::system::error_code error;
                const std::size_t used =
                    parser->put(asio::buffer(input.data().data(), offered), error);
                input.consume(used);
                headBytes += used;
                if (!error && parser->is_header_done()) co_return error;
                if (error && error != http::error::need_more) co_return error;
                if (offered == allowed) co_return http::error::header_limit;
            }
            // As Beast reads: what the buffer has room for, at least 512 bytes, so an idle
            // connection's buffer stays small.
            const std::size_t room =
                std::min(std::max<std::size_t>(512, input.capacity() - input.size()),
                         input.max_size() - input.size());
            auto [error, got] = co_await socket.async_read_some(input.prepare(room), asValues);
            if (error == asio::error::eof) {
                // Any byte that came was given to the parser.
                if (!parser || !parser->got_some()) co_return http::error::end_of_stream;
                parser->put_eof(error);
                co_return error;
            }
            if (error) co_return error;
            input.commit(got);
        }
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
            const boost::system::error_code readError = co_await readHead();
            if (readError) {
                // Some clients send an empty line after a body; it is not a request. Once the
                // stream has ended or failed nothing follows, and a read past it never completes.
                if (parserRefused(readError) && dropLeadingEmptyLines()) continue;
                if (const auto status = statusForUnreadableHead(readError))
                    co_await refuse(*status);
                co_return;
            }
            if (simpleRead) {
                // Its head passes the head checks: one Host, no coding, no expectation.
                headRequest = simple.method == "HEAD";
                keepAlive = simple.keepAlive;
                simpleBodyRest = simple.body;
            } else {
                const auto& message = parser->get();
                const head_check check = checkRequestHead(message);
                if (check.refusal != 0) {
                    co_await refuse(check.refusal);
                    co_return;
                }
                http10 = message.version() == 10;
                headRequest = message.method() == http::verb::head;
                keepAlive = parser->keep_alive();
                beginBody(body, *parser, check.expectsContinue && !parser->is_done());
            }

            const route_decision decision =
                dispatch(processRouter(), requestMethod(), requestTarget());
            // Answered here, the handler awaited directly, rather than in coroutines of their
            // own, which would cost a frame's resume each per request. A read held until its hook
            // changes is answered again once it has, or its time is up.
            for (const wait_request* held = nullptr;;) {
                request req = requestFor(decision, held);
                std::optional<std::string> failure;
                try {
                    if (decision.kind == route_kind::handler) {
                        co_await (*decision.handler)(answer, req);
                    } else {
                        respondWithoutHandler(decision, req, http10, answer);
                    }
                } catch (...) {
                    failure = exceptionText(std::current_exception());
                }
                if (failure) {
                    // Nothing of the answer was sent; it is dropped with the connection.
                    logServingPanic(peerText(peer), *failure);
                    co_return;
                }
                if (held || !answer.wait.bank) break;
                waited = answer.wait;
                if (co_await awaitChange(socket, waited) == wait_end::gone) co_return;
                clearAnswer(answer);
                held = &waited;
            }
            // The answer holds the woken body as long as it needs it.
            if (waited.woke.body) waited.woke = {};
            const connection_header decided = beginSend();
            if (!endSend(co_await deliverAnswer(socket, answer, head, decided, headRequest,
                                                body.writeError)))
                co_return;
            // A simple request's body left the input with its head.
            if (keepAlive && !simpleRead && !parser->is_done())
                keepAlive = co_await drainBody(body, drainLimit);
            if (!keepAlive) co_return;
        }
    }
};

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket) {
    connection served(std::move(socket));
    try {
        co_await served.run();
    } catch (...) {
        logServingPanic(peerText(served.peer), exceptionText(std::current_exception()));
    }
    // Closing the socket drops whatever of an answer was held back.
}

}  // namespace corvane
