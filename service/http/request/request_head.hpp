// Which request heads the server answers itself, and with what status, before any route sees them.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>

#include "service/http/request/request_fields.hpp"

namespace corvane {

// The longest head read, its final empty line included.
inline constexpr std::uint32_t requestHeadLimit = 64 * 1024;

// The verdict on a parsed request head.
struct head_check {
    unsigned refusal = 0;          // non-zero: the server's own answer with this status, then close
    bool expectsContinue = false;  // the client waits for "100 Continue" before sending its body
};

// Refuses a missing or repeated Host on HTTP/1.1 (400), transfer codings other than a single
// "chunked" (501; any on HTTP/1.0: 400) and expectations other than "100-continue" (417).
head_check checkRequestHead(const boost::beast::http::request_header<request_fields>& head);

// Whether a read failed because the peer ended its stream, so nothing more can be read.
bool streamEnded(const boost::system::error_code& error);

// Whether the parser refused the bytes of a head, rather than the stream ending or the
// connection failing: only then may the bytes that follow still be read.
bool parserRefused(const boost::system::error_code& error);

// The status of the server's own answer to a head that could not be read: 431 when it is too
// large, 400 when it is malformed; none when the peer left or the connection failed.
std::optional<unsigned> statusForUnreadableHead(const boost::system::error_code& error);

}  // namespace corvane
