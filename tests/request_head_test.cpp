// Request heads the server answers itself: versions, Host, transfer codings, expectations.
#include "service/http/request/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>

namespace {

namespace http = boost::beast::http;

// Parses a complete head as the server would and returns the verdict on it. The two expectations
// keep a row that the parser itself rejects from passing as a verdict of checkRequestHead.
corvane::head_check checked(const std::string& head) {
    http::request_parser<http::empty_body, corvane::request_allocator> parser;
    boost::system::error_code error;
    parser.put(boost::asio::buffer(head), error);
    // The heads come without their bodies, so the parser may ask for more. Any other error means
    // that the row is not a readable head.
    EXPECT_FALSE(error && error != http::error::need_more) << head << ": " << error.message();
    EXPECT_TRUE(parser.is_header_done()) << head;
    return corvane::checkRequestHead(parser.get());
}

TEST(RequestHead, RefusalsAndExpectations) {
    const struct {
        const char* head;
        // The status to refuse with, or 0 when the request may go on.
        unsigned refusal;
        // True needs HTTP/1.1: a 1.0 request with the same expectation is let through, but nothing
        // is promised to it. An expectation other than 100-continue is refused with 417 in both
        // versions.
        bool expectsContinue;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, false},
        {"GET / HTTP/1.0\r\n\r\n", 0, false},
        {"GET / HTTP/1.1\r\n\r\n", 400, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 0, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", 0, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         501, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 501, false},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", 0,
         true},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n", 0,
         true},
        {"POST / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", 0, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: something\r\n\r\n", 417,
         false},
        {"GET / HTTP/1.0\r\nExpect: something\r\n\r\n", 417, false},
        // Names in any case, and several faults at once: Host first, then the codings, then the
        // expectation, wherever the fields stand.
        {"GET / HTTP/1.1\r\nhOST: a\r\nHOST: b\r\n\r\n", 400, false},
        {"POST / HTTP/1.1\r\nhost: a\r\ntransfer-encoding: CHUNKED\r\n"
         "EXPECT: 100-continue\r\n\r\n",
         0, true},
        {"POST / HTTP/1.1\r\nExpect: x\r\nTransfer-Encoding: gzip\r\nHost: a\r\nHost: b\r\n\r\n",
         400, false},
        {"POST / HTTP/1.1\r\nExpect: x\r\nTransfer-Encoding: gzip\r\nHost: a\r\n\r\n", 501, false},
        {"POST / HTTP/1.0\r\nExpect: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400, false},
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nHost: a\r\nExpect: x\r\n\r\n", 417, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nExpect: 100-continue\r\n\r\n", 0,
         true},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", 501, false},
        {"GET / HTTP/1.1\r\nX-Host: a\r\nHost: b\r\nExpected: x\r\n\r\n", 0, false},
    };
    for (const auto& c : cases) {
        const corvane::head_check check = checked(c.head);
        EXPECT_EQ(check.refusal, c.refusal) << c.head;
        EXPECT_EQ(check.expectsContinue, c.expectsContinue) << c.head;
    }
}

// Feeds bytes to a parser with the server's head limit and returns its first failure.
boost::system::error_code parseFailure(const std::string& bytes, std::uint32_t headLimit) {
    // The parser goes away at the return, which is fine because the error code is returned by
    // value.
    http::request_parser<http::empty_body> parser;
    // Has to be set before the first bytes are put, since the limit is checked while the head is
    // parsed.
    parser.header_limit(headLimit);
    boost::system::error_code error;
    parser.put(boost::asio::buffer(bytes), error);
    return error;
}

// Each error maps either to a status that can still be sent or to none, when the connection itself
// has failed or ended. parserRefused must draw the same line, so it is checked against the
// presence of a status.
TEST(RequestHead, UnreadableHeadsGetTheirStatus) {
    // The last field never ends, so without the limit the parser would simply ask for more. With
    // 70000 bytes against a limit of 65536 it has to fail, and that failure alone maps to 431.
    const std::string huge = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'x');
    const struct {
        const char* name;
        // Some rows get this from a real parse, while those about a lost peer name the error
        // directly, because no bytes given to the parser would produce it.
        boost::system::error_code error;
        std::optional<unsigned> status;  // none: nothing more can be read either
    } cases[] = {
        {"too large", parseFailure(huge, 65536), 431},
        {"bad request line", parseFailure("GET  / HTTP/1.1\r\n\r\n", 65536), 400},
        {"bad version", parseFailure("GET / HTTP/1.10\r\n\r\n", 65536), 400},
        {"version 2.0", parseFailure("GET / HTTP/2.0\r\n\r\n", 65536), 400},
        {"version 1.2", parseFailure("GET / HTTP/1.2\r\n\r\n", 65536), 400},
        {"version 0.9", parseFailure("GET / HTTP/0.9\r\n\r\n", 65536), 400},
        {"field without colon", parseFailure("GET / HTTP/1.1\r\nHost a\r\n\r\n", 65536), 400},
        {"bad length", parseFailure("POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 65536), 400},
        {"length and chunked",
         parseFailure("POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
                      65536),
         400},
        {"peer left between requests", http::error::end_of_stream, std::nullopt},
        {"peer left inside a head", http::error::partial_message, std::nullopt},
        {"connection reset", boost::asio::error::connection_reset, std::nullopt},
        {"read after the end", boost::asio::error::eof, std::nullopt},
        {"connection timed out", boost::asio::error::timed_out, std::nullopt},
    };
    for (const auto& c : cases) {
        // Fails a row whose bytes were parsed without an error, since the status below would then
        // be asked for a success.
        EXPECT_TRUE(c.error) << c.name;
        EXPECT_EQ(corvane::statusForUnreadableHead(c.error), c.status)
            << c.name << ": " << c.error.message();
        EXPECT_EQ(corvane::parserRefused(c.error), c.status.has_value())
            << c.name << ": " << c.error.message();
    }
}

}  // namespace
