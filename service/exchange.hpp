// What a handler sees of one exchange: the request it reads and the answer writer it writes to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>
#include <system_error>

namespace corvane {

// One piece of a request body: data, the end of the body, or a read failure.
struct body_chunk {
    std::error_code error;  // set when reading the body failed
    std::string_view data;  // valid until the next read
    bool end = false;       // no more data follows
};

// The body as a stream, read from its start as far as a handler needs.
struct body_source {
    std::function<boost::asio::awaitable<body_chunk>()> next;
};

// The parts of a request that handlers read.
struct request {
    std::string_view method;    // as sent, compared case-sensitively
    std::string_view target;    // the raw request target
    std::string_view rawQuery;  // the target after its first "?", empty when there is none
    body_source* body = nullptr;
};

// Status and headers of an answer; fixed by the first write.
struct answer_head {
    unsigned status = 200;
    std::string_view contentType;  // empty: no Content-Type header
    bool noSniff = false;          // X-Content-Type-Options: nosniff
};

// The handle through which one request's answer is written.
struct answer_writer {
    // Hands head and body to the connection's output. Fails when the connection is not usable.
    std::function<std::error_code(const answer_head&, std::string_view body)> send;
    // Asks the connection for a failure its socket already knows of, so that the next write
    // reports it. Called by a handler whose state change depends on the write, before it takes
    // any lock; may be empty.
    std::function<void()> checkPeer;
    answer_head head;
    bool written = false;

    // Writes bytes of the body; the first write also sends the head.
    std::error_code write(std::string_view body) {
        written = true;
        return send(head, body);
    }
};

// The content type of plain-text answers: switch states and error messages.
inline constexpr std::string_view plainTextType = "text/plain; charset=utf-8";

// The plain-text error answer: the message and a line feed, as text/plain with nosniff.
void writePlainTextError(answer_writer& answer, unsigned status, std::string_view message);

// The 404 answer, the same for a path without a route and for a failed key check.
void writeNotFound(answer_writer& answer);

}  // namespace corvane
