// The bytes of an answer head: status line, header order, lengths and the Connection header.
#include "service/http/answer/answer_render.hpp"

#include <gtest/gtest.h>

namespace {

using corvane::answer_head;
using corvane::connection_header;

// Each rendering below is given this fixed date instead of the clock's, so whole heads can be
// compared as text. The expected strings spell it out again, so a change here must be made in them
// too.
constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

// Whole heads are compared, so a moved, missing or extra header fails as surely as a wrong value.
// Together the rows pin Location before Content-Type, then X-Content-Type-Options, Retry-After,
// Date, Content-Length and Connection.
TEST(AnswerRender, HeadsByteForByte) {
    const struct {
        const char* name;
        // An empty field leaves its header out: the 431 row has no Content-Type line. A wholly
        // empty head relies on the defaults, which must keep giving status 200.
        answer_head head;
        // Passed as a bare number with no body behind it, which lets the closing row check a
        // nine-digit length without building such an answer.
        std::size_t contentLength;
        connection_header connection;
        const char* expected;
    } cases[] = {
        {"empty success",
         {},
         0,
         connection_header::none,
         "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n"},
        {"plain-text error",
         {404, "text/plain; charset=utf-8", true, {}, {}},
         19,
         connection_header::none,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Content-Length: 19\r\n\r\n"},
        {"redirect",
         {301, "text/html; charset=utf-8", false, "/a/?key=k", {}},
         44,
         connection_header::none,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/?key=k\r\n"
         "Content-Type: text/html; charset=utf-8\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Content-Length: 44\r\n\r\n"},
        {"keep-alive for HTTP/1.0",
         {},
         8,
         connection_header::keep_alive,
         "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 8\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {"closing",
         {431, {}, false, {}, {}},
         123456789,
         connection_header::close,
         "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Content-Length: 123456789\r\nConnection: close\r\n\r\n"},
        {"status without a phrase",
         {299, {}, false, {}, {}},
         0,
         connection_header::none,
         "HTTP/1.1 299 Unknown\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: "
         "0\r\n\r\n"},
        {"store refusing for now",
         {503, "text/plain; charset=utf-8", true, {}, "1"},
         20,
         connection_header::none,
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nRetry-After: 1\r\n"
         "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 20\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Made anew for each row, because the head is appended and an earlier row's text would
        // otherwise stay in front.
        std::string out;
        corvane::appendAnswerHead(out, c.head, c.contentLength, c.connection, date);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the name tells
        // which row failed.
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(AnswerRender, ReadAnswerFieldsComeBeforeTheDateInOrder) {
    // The escaped quotes belong to the entity tag itself and must reach the ETag line unchanged.
    const corvane::answer_tags tags{"\"a1-2\"", "Sat, 05 Nov 1994 08:49:37 GMT", "wait=30"};
    std::string out;
    corvane::appendAnswerHead(out, {200, "text/plain; charset=utf-8", false, {}, {}}, 8,
                              connection_header::none, date, tags);
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "ETag: \"a1-2\"\r\nLast-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\n"
              "Preference-Applied: wait=30\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Content-Length: 8\r\n\r\n");
    out.clear();
    // A 304 carries no Content-Length line even though 0 is passed, unlike the empty 200 above,
    // which writes "Content-Length: 0". The empty third tag likewise drops Preference-Applied.
    corvane::appendAnswerHead(out, {304, {}, false, {}, {}}, 0, connection_header::none, date,
                              {"\"a1-2\"", "Sat, 05 Nov 1994 08:49:37 GMT", {}});
    EXPECT_EQ(out,
              "HTTP/1.1 304 Not Modified\r\nETag: \"a1-2\"\r\n"
              "Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
}

TEST(AnswerRender, AppendsAfterWhatIsThere) {
    std::string out = "HTTP/1.1 100 Continue\r\n\r\n";
    corvane::appendAnswerHead(out, answer_head{}, 0, connection_header::none, date);
    // Searching backwards from position 0 can match only at the very start, so the result is 0 for
    // this prefix and npos otherwise. The headers after the status line are not compared here.
    EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << out;
}

// The 299 row covers the fallback: a status without a phrase of its own gives "Unknown", not an
// empty text.
TEST(AnswerRender, ReasonPhrases) {
    const struct {
        unsigned status;
        const char* phrase;
    } cases[] = {{200, "OK"},
                 {301, "Moved Permanently"},
                 {308, "Permanent Redirect"},
                 {400, "Bad Request"},
                 {404, "Not Found"},
                 {417, "Expectation Failed"},
                 {431, "Request Header Fields Too Large"},
                 {501, "Not Implemented"},
                 {505, "HTTP Version Not Supported"},
                 {299, "Unknown"}};
    for (const auto& c : cases) EXPECT_EQ(corvane::reasonPhrase(c.status), c.phrase) << c.status;
}

}  // namespace
