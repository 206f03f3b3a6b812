// Checks on a request head that come before routing: version, Host, framing, expectations.
#include "service/http/request/request_head.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace corvane {

namespace http = boost::beast::http;

head_check checkRequestHead(const http::request_header<request_fields>& head) {
    // The parser takes only HTTP/1.0 and HTTP/1.1; other versions are unreadable heads.
    const bool http11 = head.version() == 11;
    // One pass over the fields in the order they came, rather than a search of the field set
    // per name: a head holds few fields, and each search costs more than the pass.
    std::size_t hosts = 0;
    bool transferEncoding = false;
    std::size_t codings = 0;
    bool onlyChunked = true;
    bool continueExpected = false;
    bool otherExpectation = false;
    for (const auto& field : head) {
        switch (field.name()) {
            case http::field::host:
                ++hosts;
                break;
            case http::field::transfer_encoding:
                transferEncoding = true;
                for (const auto coding : http::token_list(field.value())) {
                    ++codings;
                    onlyChunked = onlyChunked && boost::beast::iequals(coding, "chunked");
                }
                break;
            case http::field::expect:
                if (boost::beast::iequals(field.value(), "100-continue")) {
                    continueExpected = true;
                } else {
                    otherExpectation = true;
                }
                break;
            default:
                break;
        }
    }
    if (hosts > 1 || (http11 && hosts == 0)) return {400, false};
    // Beast takes "gzip, chunked" as chunked and ignores codings it does not know; only a single
    // "chunked" frames a body this server can read.
    if (transferEncoding) {
        if (!http11) return {400, false};
        if (codings != 1 || !onlyChunked) return {501, false};
    }
    if (otherExpectation) return {417, false};
    // An HTTP/1.0 client cannot take an interim answer; its expectation is ignored.
    return {0, continueExpected && http11};
}

bool streamEnded(const boost::system::error_code& error) {
    return error == http::error::end_of_stream || error == http::error::partial_message;
}

bool parserRefused(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_target).category() &&
           !streamEnded(error);
}

std::optional<unsigned> statusForUnreadableHead(const boost::system::error_code& error) {
    if (!parserRefused(error)) return std::nullopt;
    if (error == http::error::header_limit || error == http::error::buffer_overflow) return 431;
    return 400;
}

}  // namespace corvane
