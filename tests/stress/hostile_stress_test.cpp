// Malformed and hostile requests against the built server: each gets an error answer or a
// closed connection, the server goes on answering, and a request smuggled behind one never
// reaches a hook.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stress/stress_support.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::getRequest;
using corvane::testing::http_client;
using corvane::testing::postRequest;
using corvane::testing::running_server;

// Three switches, so a whole state is "[0,0,0]\n" at the start and three posted values fill it.
// None is listed as momentary, and the tests rely on that: they read the state more than once
// after a store and expect the same values each time, where the first read would use up a
// momentary one.
const std::string definitions = "- name: h\n  path: h\n  secret_key: k\n  num_switches: 3\n";

// Runs only if the server misreads where the request in front of it ends.
const std::string smuggled = postRequest("/h?key=k", "[666,666,666]");

// Builds the oversized parts of the requests: "a=b&" taken 25000 times gives 100000 bytes. A count
// of zero gives an empty string.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// The head is complete, blank line included, and what follows is sent as given. The caller
// therefore writes the size lines, the line ends and the closing zero chunk itself, and can get
// them wrong on purpose: "3\r\n[1,2]\r\n" announces 3 bytes, so "2]" stands where the line end is
// due.
std::string chunkedPost(std::string_view chunks) {
    return "POST /h?key=k HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunks);
}

// Each header in the argument must bring its own line end, because the single one added here is
// the blank line that closes the head. The body is not measured against any declared length, so it
// may run on into a further request.
std::string postWithHeaders(std::string_view headers, std::string_view body) {
    return "POST /h?key=k HTTP/1.1\r\nHost: s\r\n" + std::string(headers) + "\r\n" +
           std::string(body);
}

// The name only labels a failure, through the trace in the loop that runs the cases.
struct hostile_case {
    std::string name;
    std::string bytes;  // the hostile request, with the smuggled one behind it
};

// Where only the head or a chunk is malformed, the smuggled POST follows directly. Where the
// framing itself is ambiguous, the body is the hidden text, so that one reading swallows the POST
// as body and the other leaves it as the next request. Conflicting lengths come in both orders, so
// a server that keeps the first and one that keeps the last both meet the short length.
std::vector<hostile_case> hostileCases() {
    using namespace std::string_literals;
    // A body that, taken as a length of 5 or as chunks, hides the smuggled request.
    const std::string hidden = "0\r\n\r\n" + smuggled;
    // Covers the 5 bytes of "0\r\n\r\n" and the whole smuggled POST. A length of 5, or chunked
    // reading, stops right before the POST instead.
    const std::string lengthOfHidden = std::to_string(hidden.size());
    // The s suffix on the literals with a NUL is needed: it keeps the literal's full length, while
    // a plain literal turned into a string would end at the NUL and drop the rest of the request.
    return {
        {"an oversized head", "GET /h?key=k HTTP/1.1\r\nHost: s\r\nX-Filler: " +
                                  std::string(100000, 'a') + "\r\n\r\n" + smuggled},
        {"thousands of header lines", "GET /h?key=k HTTP/1.1\r\nHost: s\r\n" +
                                          repeated("X-Line: 1234567890\r\n", 5000) + "\r\n" +
                                          smuggled},
        {"a query longer than a head may be",
         "GET /h?key=k&" + repeated("a=b&", 25000) + " HTTP/1.1\r\nHost: s\r\n\r\n" + smuggled},
        {"a query of a megabyte",
         "GET /h?" + repeated("key=k&", 180000) + " HTTP/1.1\r\nHost: s\r\n\r\n" + smuggled},
        {"a chunk size that is not hex", chunkedPost("zz\r\n[1]\r\n0\r\n\r\n" + smuggled)},
        {"a chunk size beyond 64 bits",
         chunkedPost("1ffffffffffffffff\r\n[1]\r\n0\r\n\r\n" + smuggled)},
        {"a negative chunk size", chunkedPost("-3\r\n[1]\r\n0\r\n\r\n" + smuggled)},
        {"a chunk size line with a bare LF", chunkedPost("3\n[1]\n0\n\n" + smuggled)},
        {"a chunk longer than its size", chunkedPost("3\r\n[1,2]\r\n0\r\n\r\n" + smuggled)},
        {"a chunk extension longer than a head may be",
         chunkedPost("1;" + std::string(100000, 'e') + "\r\n5\r\n0\r\n\r\n" + smuggled)},
        // The value "5" ends only with the body, so its trailers are read before the answer.
        {"a trailer value longer than a header may be",
         chunkedPost("1\r\n5\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n" +
                     smuggled)},
        {"two different Content-Lengths",
         postWithHeaders("Content-Length: 5\r\nContent-Length: " + lengthOfHidden + "\r\n",
                         hidden)},
        {"two different Content-Lengths, longer first",
         postWithHeaders("Content-Length: " + lengthOfHidden + "\r\nContent-Length: 5\r\n",
                         hidden)},
        {"two different Content-Lengths in one field",
         postWithHeaders("Content-Length: 5, " + lengthOfHidden + "\r\n", hidden)},
        {"Content-Length with Transfer-Encoding",
         postWithHeaders("Content-Length: " + lengthOfHidden + "\r\nTransfer-Encoding: chunked\r\n",
                         hidden)},
        {"Transfer-Encoding with Content-Length",
         postWithHeaders("Transfer-Encoding: chunked\r\nContent-Length: " + lengthOfHidden + "\r\n",
                         hidden)},
        {"Transfer-Encoding twice",
         postWithHeaders("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", hidden)},
        {"a coding before chunked",
         postWithHeaders("Transfer-Encoding: gzip, chunked\r\n", hidden)},
        {"Transfer-Encoding on HTTP/1.0",
         "POST /h?key=k HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden},
        {"a Content-Length that is not a number",
         postWithHeaders("Content-Length: 5x\r\n", hidden)},
        {"a Content-Length with a sign", postWithHeaders("Content-Length: +5\r\n", hidden)},
        {"a Content-Length beyond 64 bits",
         postWithHeaders("Content-Length: 99999999999999999999999\r\n", hidden)},
        {"bare LF line ends", "GET /h?key=k HTTP/1.1\nHost: s\n\n" + smuggled},
        {"a bare LF inside a head", "POST /h?key=k HTTP/1.1\r\nHost: s\nContent-Length: " +
                                        lengthOfHidden + "\r\n\r\n" + hidden},
        {"a bare CR", "GET /h?key=k HTTP/1.1\rHost: s\r\n\r\n" + smuggled},
        {"a NUL in the target", "GET /h\0?key=k HTTP/1.1\r\nHost: s\r\n\r\n"s + smuggled},
        {"a NUL in the query", "GET /h?key=k\0 HTTP/1.1\r\nHost: s\r\n\r\n"s + smuggled},
        {"a NUL in a header name",
         "GET /h?key=k HTTP/1.1\r\nHost: s\r\nX\0Y: 1\r\n\r\n"s + smuggled},
        {"a NUL in a header value",
         "GET /h?key=k HTTP/1.1\r\nHost: s\r\nX-Y: a\0b\r\n\r\n"s + smuggled},
        {"a NUL in the method", "G\0ET /h?key=k HTTP/1.1\r\nHost: s\r\n\r\n"s + smuggled},
        {"a blank before a header's colon",
         postWithHeaders("Content-Length : " + lengthOfHidden + "\r\n", hidden)},
        {"a head that begins with a blank", "GET /h?key=k HTTP/1.1\r\n Host: s\r\n\r\n" + smuggled},
        {"a request line without a version", "GET /h?key=k\r\n\r\n" + smuggled},
        {"an unknown version", "GET /h?key=k HTTP/1.7\r\nHost: s\r\n\r\n" + smuggled},
        {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + smuggled},
    };
}

// The answers that came before the server closed, and whether it closed.
struct exchange_outcome {
    std::vector<int> statuses;
    // Stays false when the connection was never made, so a failed connect fails the tests' check
    // for a close.
    bool closed = false;
};

// Sends everything on one connection, ends the sending side, then collects answers until none is
// left. Both tests judge the server by the number and order of these statuses.
exchange_outcome sendHostile(int port, const std::string& bytes) {
    http_client client(port);
    exchange_outcome outcome;
    if (!client.connected()) return outcome;
    // The server may refuse and close while the rest is still being sent.
    client.send(bytes);
    // Only the sending direction ends, so answers can still be read. A server waiting for the rest
    // of a head or body sees the end of input instead of waiting on.
    client.shutdownSending();
    while (auto answer = client.readAnswer()) outcome.statuses.push_back(answer->status);
    outcome.closed = client.closedByServer();
    return outcome;
}

// All cases share one server, so each also runs against whatever the earlier ones left behind. A
// close without an answer passes; a second answer fails, since it would mean that bytes behind the
// hostile request were taken as another request.
TEST(HostileStress, HostileRequestsGetAnErrorOrACloseAndNeverSmuggleARequest) {
    running_server server(definitions);
    for (const hostile_case& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        const exchange_outcome outcome = sendHostile(server.port, c.bytes);
        EXPECT_TRUE(outcome.closed);
        EXPECT_LE(outcome.statuses.size(), 1u);
        for (int status : outcome.statuses) EXPECT_GE(status, 400);

        // Still serving, and the smuggled POST never stored its values.
        const auto states = corvane::testing::roundTrip(server.port, getRequest("/h?key=k"));
        // Must stop the test here, because the lines below dereference the answer.
        ASSERT_TRUE(states) << "the server stopped answering; its log:\n" << server.log();
        EXPECT_EQ(states->status, 200);
        EXPECT_EQ(states->body, "[0,0,0]\n");
        // Each case is judged on its own.
        if (states->body != "[0,0,0]\n")
            corvane::testing::roundTrip(server.port, postRequest("/h?key=k", "[0,0,0]"));
    }
    // A hook saw at most a body it could not read; no request was served by a hook.
    std::vector<std::string> otherLines;
    // Read after the last case, so it covers the checking GETs too: any line they caused, other
    // than the parse failure, would count as unexpected.
    std::istringstream log(server.log());
    for (std::string line; std::getline(log, line);)
        if (line.find("Failed to parse json for 'h': ") == std::string::npos)
            otherLines.push_back(line);
    EXPECT_EQ(otherLines, std::vector<std::string>{});
    corvane::testing::expectServerHealthy(server);
}

// Repeated but equal lengths may be refused or merged, and either is accepted as long as the
// answers and the stored state agree. A close without any answer fails here, unlike in the test
// above.
TEST(HostileStress, EqualContentLengthsFrameOneBodyOrAreRefused) {
    running_server server(definitions);
    struct row {
        std::string lengths;
        std::string body;  // 9 bytes
        // The state as the hook answers it: without the two blanks that pad the body to 9 bytes,
        // and with a line end.
        std::string stored;
    };
    // The rows store different values, so the second row's result can't be mistaken for what the
    // first one left.
    const std::vector<row> rows = {
        {"Content-Length: 9\r\nContent-Length: 9\r\n", "[1,2,3]  ", "[1,2,3]\n"},
        {"Content-Length: 9, 9\r\n", "[4,5,6]  ", "[4,5,6]\n"},
    };
    std::string before = "[0,0,0]\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.lengths);
        // The GET starts at the tenth byte after the head, so it is only understood if the body
        // was framed as exactly 9 bytes.
        const exchange_outcome outcome =
            sendHostile(server.port, postWithHeaders(r.lengths, r.body) + getRequest("/h?key=k"));
        EXPECT_TRUE(outcome.closed);
        const auto states = corvane::testing::roundTrip(server.port, getRequest("/h?key=k"));
        ASSERT_TRUE(states);
        if (outcome.statuses.size() == 1 && outcome.statuses[0] >= 400) {
            // Refused: nothing behind it ran.
            EXPECT_EQ(states->body, before);
        } else {
            // Taken as one length of 9: the body was stored, and the GET behind it answered.
            EXPECT_EQ(outcome.statuses, (std::vector<int>{200, 200}));
            EXPECT_EQ(states->body, r.stored);
        }
        // The state carries over between rows: if the first stored [1,2,3] and the second is
        // refused, [1,2,3] must still be there.
        before = states->body;
    }
    corvane::testing::expectServerHealthy(server);
}

}  // namespace
