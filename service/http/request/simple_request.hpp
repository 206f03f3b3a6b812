// Reading a request of the plain kind most clients send, head and body, straight from the bytes
// that arrived: the general parser is needed only for the rest.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// A whole request read from the input; every view points into the bytes it was read from.
struct simple_request {
    std::string_view method;           // a token, as sent
    std::string_view target;           // origin form: "/" and visible ASCII
    std::string_view body;             // the Content-Length bytes; empty when there are none
    std::string_view ifNoneMatch;      // the field's value, empty when absent
    std::string_view ifModifiedSince;  // the field's value, empty when absent
    std::string_view prefer;           // the field's value, empty when absent
    std::size_t length = 0;            // bytes of the head and the body together
    bool keepAlive = true;             // no "Connection: close"
};

enum class simple_read {
    whole,    // a simple request, head and body, starts the bytes
    partial,  // the head is not complete yet, and what came of it so far is simple
    other,    // the general parser must read the request
};

// Reads the request at the start of `bytes` when it is simple: an HTTP/1.1 request line with
// an origin-form target, at most `headLimit` bytes of head with one Host, fields of plain
// visible ASCII, no transfer coding, expectation or upgrade, at most one Content-Length,
// Connection ("close" or "keep-alive"), If-None-Match, If-Modified-Since and Prefer, and the
// whole body present.
// Anything else is `other`, and the general parser reads it from the same bytes, which this
// leaves as they are.
simple_read readSimpleRequest(std::string_view bytes, std::size_t headLimit, simple_request& out);

// Whether the bytes may now hold the end of a head that was `partial` when they were `known`
// bytes long: only an empty line ends it, so a head that comes a few bytes at a time is looked
// through once, not once per read.
bool mayEndHead(std::string_view bytes, std::size_t known);

}  // namespace corvane
