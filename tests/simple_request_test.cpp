// The simple request reader: what it takes and leaves, and that whatever it takes, at any split of
// the bytes, is what the parser path makes of the same bytes.
#include "service/http/request/simple_request.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/request/request_head.hpp"
#include "tests/support/parser_reading.hpp"

namespace {

using corvane::simple_read;
using corvane::simple_request;

// Gives the outcome as a word, so that a failed comparison prints "partial" and not a bare enum
// value.
std::string readName(simple_read read) {
    switch (read) {
        case simple_read::whole:
            return "whole";
        case simple_read::partial:
            return "partial";
        case simple_read::other:
            return "other";
    }
    return "?";
}

// The tests read with the same head limit the program's header defines, so the outcomes near that
// limit are the real ones.
simple_read readSimple(std::string_view bytes, simple_request& request) {
    return corvane::readSimpleRequest(bytes, corvane::requestHeadLimit, request);
}

// Every prefix of the bytes, the whole included: a request the simple reader takes is the
// parser's request.
void expectAgreementAtEverySplit(std::string_view bytes) {
    // Runs from the empty prefix to all the bytes, hence the "<=". Each prefix gets a new request,
    // so nothing left from a shorter one can hide a field that was not set.
    for (std::size_t end = 0; end <= bytes.size(); ++end) {
        const std::string_view prefix = bytes.substr(0, end);
        simple_request request;
        // The other outcomes promise nothing about the request, so there is nothing to compare.
        if (readSimple(prefix, request) != simple_read::whole) continue;
        EXPECT_EQ(corvane::testing::differenceFromParser(prefix, request), "")
            << "first " << end << " bytes of: " << testing::PrintToString(std::string(bytes));
    }
}

// A GET with no body, so its length is that of its head alone.
constexpr std::string_view wrkGet = "GET /lights?key=k HTTP/1.1\r\nHost: localhost:7200\r\n\r\n";
// The body "[1,2,3]" has exactly the seven bytes that Content-Length names. Tests that put this
// request before or after another rely on that to know where it ends.
constexpr std::string_view wrkPost =
    "POST /lights?key=k HTTP/1.1\r\nHost: localhost:7200\r\n"
    "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n[1,2,3]";

// The expected outcome is for all the bytes at once; tests that cut them shorter work out their
// own.
struct head_case {
    std::string bytes;
    simple_read expected;
};

// The shared table for most of the tests below. A new row is therefore also tried at every split
// and, if it is expected to be whole, used as a starting point for the random changes.
std::vector<head_case> headCases() {
    const std::string host = "Host: a\r\n";
    // Adds the empty line that ends the head, so the fields passed in must bring their own line
    // ends.
    const auto get = [&](std::string fields) { return "GET /h HTTP/1.1\r\n" + fields + "\r\n"; };
    // The body is added as given and no Content-Length is made for it, so a row can let the two
    // disagree.
    const auto post = [&](std::string fields, std::string body) {
        return "POST /h HTTP/1.1\r\n" + fields + "\r\n" + body;
    };
    // Short names that let each row end in its expected outcome.
    const auto W = simple_read::whole, O = simple_read::other, P = simple_read::partial;
    // A row may be whole and still have bytes left over. "Content_Length: 3" is just an unknown
    // field, so that request has no body and "[1]" is left for the next read. A length of 10 with
    // three bytes of body is other, because the body is not all there, while "003" is simply 3.
    // Repeating Host, Connection, Content-Length or a conditional field gives other. The row with
    // a NUL states its length of 10, since the literal would otherwise be cut at the NUL.
    return {
        {std::string(wrkGet), W},
        {std::string(wrkPost), W},
        {std::string(wrkGet) + std::string(wrkPost), W},
        {std::string(wrkPost) + std::string(wrkGet), W},
        // wrk's fields in the other orders its scripts may give them.
        {"POST /lights?key=k HTTP/1.1\r\nContent-Length: 7\r\nHost: localhost:7200\r\n"
         "Content-Type: application/json\r\n\r\n[1,2,3]",
         W},
        {"POST /lights?key=k HTTP/1.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 7\r\nHost: localhost:7200\r\n\r\n[1,2,3]",
         W},
        {"GET /lights?key=k HTTP/1.1\r\nHost: localhost:7200\r\n"
         "If-None-Match: \"0000000000000000-0\"\r\n\r\n",
         W},
        {"", P},
        {"GET /h HTTP/1.1\r\nHost: a\r\n", P},
        {"GET /h HTTP/1.1\r\nHost: a\r\n\r", P},
        // Request lines.
        {"GET / HTTP/1.0\r\n\r\n", O},
        {"GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", O},
        {"GET http://a/h HTTP/1.1\r\n" + host + "\r\n", O},
        {"OPTIONS * HTTP/1.1\r\n" + host + "\r\n", O},
        {"GET  /h HTTP/1.1\r\n" + host + "\r\n", O},
        {"GET /h  HTTP/1.1\r\n" + host + "\r\n", O},
        {"GET /h HTTP/1.1 \r\n" + host + "\r\n", O},
        {"GET /h http/1.1\r\n" + host + "\r\n", O},
        {"GET /h HTTP/2.0\r\n" + host + "\r\n", O},
        {"GET /h HTTP/1.1\n" + host + "\r\n", O},
        {"GET /h\xc3\xa9 HTTP/1.1\r\n" + host + "\r\n", O},
        {"GET /h\x7f HTTP/1.1\r\n" + host + "\r\n", O},
        {"GET /a%20b?x=\"y\"&z={} HTTP/1.1\r\n" + host + "\r\n", W},
        {"\r\nGET /h HTTP/1.1\r\n" + host + "\r\n", O},
        {"get /h HTTP/1.1\r\n" + host + "\r\n", W},
        {"M-SEARCH /h HTTP/1.1\r\n" + host + "\r\n", W},
        {"HEAD /h HTTP/1.1\r\n" + host + "\r\n", W},
        {"G(T /h HTTP/1.1\r\n" + host + "\r\n", O},
        // Host, as the head checks want it.
        {get(""), O},
        {get(host + host), O},
        {get("hOsT: a\r\n"), W},
        {get("Host:\r\n"), W},
        // Field lines.
        {get("Host:\t a \t\r\n"), W},
        {get(host + "X-A: a\tb  c\r\n"), W},
        {get(host + "X-Empty:\r\n"), W},
        {get(host + "X-A: a\r\n b\r\n"), O},
        {get(host + "X-A: a\r\n\tb\r\n"), O},
        {get("Host : a\r\n"), O},
        {get(host + ": a\r\n"), O},
        {get(host + "X-A: a\nX-B: b\r\n"), O},
        {get(host + "X-A: a\rb\r\n"), O},
        {get(host + std::string("X-A: a\0b\r\n", 10)), O},
        {get(host + "X-A: \xc3\xa9\r\n"), O},
        {get(host + "X-A: a\x7f\r\n"), O},
        {get(host + "X-(A): a\r\n"), O},
        {"GET /h HTTP/1.1\r\nHost: a\n\n", O},
        // Names near the common ones, which are matched by whole words.
        {get("Host\r: a\r\n"), O},
        {get("Hos: a\r\n"), O},
        {get("Host-X: a\r\n"), O},
        {get("Hostx: a\r\n" + host), W},
        {get("HOST:a\r\n"), W},
        {post(host + "Content\rLength: 3\r\n", "[1]"), O},
        {post(host + "Content_Length: 3\r\n", "[1]"), W},
        {post(host + "Content-Lengt: 3\r\n", "[1]"), W},
        {post(host + "Content-Length : 3\r\n", "[1]"), O},
        {post(host + "Content-Lengthx: 3\r\n", "[1]"), W},
        {post(host + "cONTENT-lENGTH:3\r\n", "[1]"), W},
        {post(host + "Content-Type:\r\nContent-Length: 3\r\n", "[1]"), W},
        {get(host + "Connection:close\r\n"), W},
        {get(host + "Connectionx: close\r\n"), W},
        {get(host + "Connectio: close\r\n"), W},
        {get(host + "User-Agent: x\r\nAccept: */*\r\n"), W},
        {get(host + "IF-NONE-MATCH:\"a\"\r\nPREFER:wait=1\r\n"), W},
        {get(host + "If-None-Match\t: \"a\"\r\n"), O},
        // Framing and keep-alive.
        {get(host + "Connection: close\r\n"), W},
        {get(host + "connection: CLOSE\r\n"), W},
        {get(host + "Connection: Keep-Alive\r\n"), W},
        {get(host + "Connection: close, upgrade\r\n"), O},
        {get(host + "Connection: upgrade\r\n"), O},
        {get(host + "Connection: keep-alive\r\nConnection: close\r\n"), O},
        {get(host + "Connection: te\r\n"), O},
        {get(host + "Proxy-Connection: close\r\n"), O},
        {get(host + "Upgrade: h2c\r\n"), O},
        {post(host + "Transfer-Encoding: chunked\r\n", "3\r\n[1]\r\n0\r\n\r\n"), O},
        {post(host + "Content-Length: 3\r\nExpect: 100-continue\r\n", "[1]"), O},
        {post(host + "Content-Length: 3\r\n", "[1]"), W},
        {post(host + "CONTENT-LENGTH: 3\r\n", "[1]"), W},
        {post(host + "Content-Length:  3 \r\n", "[1]"), W},
        {post(host + "Content-Length: 003\r\n", "[1]"), W},
        {post(host + "Content-Length: 0\r\n", ""), W},
        {post(host, ""), W},
        {post(host + "Content-Length: 3\r\nContent-Length: 3\r\n", "[1]"), O},
        {post(host + "Content-Length: 3, 3\r\n", "[1]"), O},
        {post(host + "Content-Length: +3\r\n", "[1]"), O},
        {post(host + "Content-Length: 3a\r\n", "[1]"), O},
        {post(host + "Content-Length:\r\n", ""), O},
        {post(host + "Content-Length: 99999999999999999999\r\n", "[1]"), O},
        {post(host + "Content-Length: 10\r\n", "[1]"), O},
        {post(host + "Content-Length: 3\r\n", "[1][2]"), W},
        {post(host + "Content-Length: 20000\r\n", std::string(20000, '1')), W},
        // The fields read by conditional and waiting GETs.
        {get(host + "If-None-Match: \"abc\"\r\n"), W},
        {get(host + "If-None-Match: \"abc\"\r\nPrefer: wait=5\r\n"), W},
        {get(host + "Prefer: wait=5\r\n"), W},
        {get(host + "If-None-Match: \"a\"\r\nIf-None-Match: \"b\"\r\n"), O},
        {get(host + "If-None-Match: \"a\"\r\nPrefer: wait=5\r\nprefer: x\r\n"), O},
        {get(host + "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), W},
        {get(host + "if-modified-since: x\r\nIf-Modified-Since: y\r\n"), O},
    };
}

TEST(SimpleRequest, TakesPlainRequestsAndLeavesTheRest) {
    for (const auto& [bytes, expected] : headCases()) {
        simple_request request;
        EXPECT_EQ(readName(readSimple(bytes, request)), readName(expected))
            << testing::PrintToString(bytes);
    }
}

// The expected outcome is not needed here, because the helper looks at what the reader says for
// each prefix. A pipelined row is compared from the end of its first request onward.
TEST(SimpleRequest, AgreesWithTheParserAtEverySplit) {
    for (const auto& [bytes, expected] : headCases()) expectAgreementAtEverySplit(bytes);
}

// A head that comes in parts is waited for; a body that is not all there goes to the parser,
// which streams it.
TEST(SimpleRequest, WaitsForTheHeadButNotForTheBody) {
    for (const auto& [bytes, expected] : headCases()) {
        simple_request whole;
        if (readSimple(bytes, whole) != simple_read::whole) continue;
        // The length covers head and body together, so taking the body away leaves the place just
        // after the empty line.
        const std::size_t headLength = whole.length - whole.body.size();
        // Stops at the end of the first request, not of the bytes, since with pipelined rows the
        // reader already has a whole request from there on.
        for (std::size_t end = 0; end < whole.length; ++end) {
            simple_request request;
            // With wrkPost, each cut inside the head is partial, and the seven cuts that leave out
            // some or all of the body are other. A request without a body has only partial cuts.
            EXPECT_EQ(readName(readSimple(std::string_view(bytes).substr(0, end), request)),
                      readName(end < headLength ? simple_read::partial : simple_read::other))
                << "first " << end << " bytes of: " << testing::PrintToString(bytes);
        }
    }
}

// A head that comes a byte at a time is read again only once its empty line is there.
TEST(SimpleRequest, AHeadInPiecesIsReadAgainOnlyWhenItMayHaveEnded) {
    const std::string bytes = std::string(wrkPost) + std::string(wrkGet);
    // find gives the start of the empty line's four bytes, so adding 4 gives the first length at
    // which the head is complete.
    const std::size_t headEnd = std::string_view(wrkPost).find("\r\n\r\n") + 4;
    // known is how many bytes had been read before, without an end to the head, and so it stays
    // below headEnd. now is how many there are after more have come.
    for (std::size_t known = 1; known < headEnd; ++known) {
        for (std::size_t now = known + 1; now <= bytes.size(); ++now) {
            EXPECT_EQ(corvane::mayEndHead(std::string_view(bytes).substr(0, now), known),
                      now >= headEnd)
                << known << " then " << now << " bytes";
        }
    }
    // The empty line begun in the bytes known already.
    const std::string_view head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // When known is near the end, part of "\\r\\n\\r\\n" lies in the bytes already read. A search
    // that started at known would miss it, so it has to look back over the last few bytes as well.
    for (std::size_t known = 1; known < head.size(); ++known) {
        // One byte short of the end the answer must still be no, even though "\\r\\n\\r" is there.
        EXPECT_FALSE(corvane::mayEndHead(head.substr(0, head.size() - 1), known)) << known;
        EXPECT_TRUE(corvane::mayEndHead(head, known)) << known;
    }
}

TEST(SimpleRequest, GivesTheRequestsPartsAndLeavesWhatFollows) {
    simple_request request;
    const std::string pipelined = std::string(wrkPost) + std::string(wrkGet);
    // ASSERT is used because the checks that follow mean nothing if the request was not taken.
    ASSERT_EQ(readSimple(pipelined, request), simple_read::whole);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/lights?key=k");
    EXPECT_EQ(request.body, "[1,2,3]");
    // The length must stop at the end of the first request, since it is where the next read
    // starts.
    EXPECT_EQ(request.length, wrkPost.size());
    EXPECT_TRUE(request.keepAlive);
    // The same request object is used again on purpose. The empty body and ifModifiedSince checked
    // below show that a read leaves nothing behind from the POST before it.
    ASSERT_EQ(readSimple(std::string_view(pipelined).substr(request.length), request),
              simple_read::whole);
    EXPECT_EQ(request.ifModifiedSince, "");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.length, wrkGet.size());
    EXPECT_EQ(request.body, "");

    // The fields come in an unusual order, with names in mixed case and extra spaces around the
    // values. The spaces are trimmed, but the quotes of If-None-Match belong to the value and
    // stay.
    const std::string conditional =
        "GET /h HTTP/1.1\r\nPrefer:  wait=5 \r\nHost: a\r\nIf-None-Match: \"x\" \r\n"
        "IF-MODIFIED-SINCE:  Sun, 06 Nov 1994 08:49:37 GMT \r\nConnection: close\r\n\r\n";
    ASSERT_EQ(readSimple(conditional, request), simple_read::whole);
    EXPECT_EQ(request.ifNoneMatch, "\"x\"");
    EXPECT_EQ(request.ifModifiedSince, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(request.prefer, "wait=5");
    // An HTTP/1.1 request is kept alive unless it says otherwise, so it is the "Connection: close"
    // field that turns this off.
    EXPECT_FALSE(request.keepAlive);
    EXPECT_EQ(request.length, conditional.size());
}

// A byte that does not belong, at every place of a long target or value, wherever it falls in
// the words the reader passes over.
TEST(SimpleRequest, FindsAStrayByteAnywhereInALongTargetOrValue) {
    // Forty characters span several machine words, so the stray byte is tried at every place
    // within a word and also in the rest after the last full one.
    const std::string plain(40, 'a');
    // The bytes lie at the edges of what is allowed: the control characters up to 0x1f, 0x7f, and
    // the high bytes from 0x80 to 0xff, along with space, tab and line feed.
    for (const char stray : {'\0', '\x1f', '\x7f', '\x80', '\xff', ' ', '\t', '\n'}) {
        for (std::size_t at = 0; at < plain.size(); ++at) {
            std::string text = plain;
            text[at] = stray;
            const std::string inTarget = "GET /" + text + " HTTP/1.1\r\nHost: a\r\n\r\n";
            const std::string inValue = "GET /h HTTP/1.1\r\nHost: a\r\nX-A: " + text + "\r\n\r\n";
            simple_request request;
            // A space is refused here too. It ends the target early, and the rest of the text then
            // stands where the version should be.
            EXPECT_EQ(readName(readSimple(inTarget, request)), readName(simple_read::other))
                << testing::PrintToString(inTarget);
            // Space and tab are allowed inside a field value, and at its ends they are trimmed.
            // The comparison with the parser below checks that both readers trim alike.
            const bool allowed = stray == ' ' || stray == '\t';
            EXPECT_EQ(readName(readSimple(inValue, request)),
                      readName(allowed ? simple_read::whole : simple_read::other))
                << testing::PrintToString(inValue);
            if (allowed) {
                EXPECT_EQ(corvane::testing::differenceFromParser(inValue, request), "");
            }
        }
    }
}

// Around the head limit, where the parser's own limit takes over.
TEST(SimpleRequest, AgreesWithTheParserAtTheHeadLimit) {
    const std::string start = "GET /h HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    constexpr std::size_t limit = corvane::requestHeadLimit;
    for (const std::size_t length : {limit - 1, limit, limit + 1}) {
        // The start has 33 bytes and the ending 4, so length - 37 bytes of padding give a head of
        // exactly the wanted length.
        const std::string head = start + std::string(length - start.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_EQ(head.size(), length);
        // The added "G" is the first byte of a next request. It must not count towards the head,
        // so a head of exactly the limit is still taken with it.
        for (const std::string& bytes : {head, head + "G"}) {
            simple_request request;
            const simple_read read = readSimple(bytes, request);
            // A head of exactly the limit is taken and one byte more is not.
            EXPECT_EQ(read == simple_read::whole, length <= limit) << length;
            if (read == simple_read::whole) {
                EXPECT_EQ(corvane::testing::differenceFromParser(bytes, request), "") << length;
            }
        }
    }
}

// Reads each entry of the folder whole, without going into subfolders. Binary mode keeps the line
// ends as they are, which matters for raw requests. A folder that is not there makes
// directory_iterator throw, and the test fails.
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>());
    }
    return contents;
}

TEST(SimpleRequest, AgreesWithTheParserOnTheCorpora) {
    // The connection fuzzer's seeds are raw requests, alone and pipelined.
    const auto requests =
        filesIn(std::filesystem::path(CORVANE_SOURCE_DIR) / "fuzz" / "seeds" / "fuzz_connection");
    // With an empty folder the loop would check nothing and the test would still pass.
    ASSERT_FALSE(requests.empty());
    for (const auto& bytes : requests) expectAgreementAtEverySplit(bytes);
    // The JSON corpus as POST bodies, with every byte value a body may hold.
    const auto bodies = filesIn(std::filesystem::path(CORVANE_SHARED_TESTDATA) / "json-test-suite" /
                                "test_parsing");
    ASSERT_FALSE(bodies.empty());
    for (const auto& body : bodies) {
        // A GET follows each body, so the reader has to find the end of the body by Content-Length
        // and not by the end of the bytes.
        const std::string bytes = "POST /lights?key=k HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body +
                                  std::string(wrkGet);
        simple_request request;
        ASSERT_EQ(readSimple(bytes, request), simple_read::whole);
        EXPECT_EQ(corvane::testing::differenceFromParser(bytes, request), "");
        // Compared with the file itself as well, because agreement with the parser alone would not
        // show an error that both readers share.
        EXPECT_EQ(request.body, body);
    }
}

// Good heads changed at random: bytes replaced, put in or taken out, from the bytes that matter
// to the grammar and a few that do not belong.
TEST(SimpleRequest, AgreesWithTheParserOnMutatedHeads) {
    // The fixed seed gives the same changes on every run, so a failure can be repeated. The
    // numbers are used with % because the standard fixes the output of mt19937 but not that of its
    // distributions.
    std::mt19937 random(20261220);
    // The length is given because the view would otherwise end at the NUL inside the literal.
    constexpr std::string_view alphabet("\r\n \t:,;=\"/?%-aZ09\x00\x7f\x80\xff", 22);
    std::vector<std::string> good;
    // Starting from accepted requests keeps many of the changed ones close to the border between
    // taken and refused.
    for (const auto& [bytes, expected] : headCases())
        if (expected == simple_read::whole) good.push_back(bytes);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = good[random() % good.size()];
        const int changes = 1 + static_cast<int>(random() % 3);
        // Up to three changes are made. An erase can shorten the bytes, so they are checked for
        // being empty before the remainder is taken by their size.
        for (int change = 0; change < changes && !bytes.empty(); ++change) {
            const std::size_t at = random() % bytes.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    bytes[at] = c;
                    break;
                case 1:
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                default:
                    bytes.erase(at, 1);
                    break;
            }
        }
        simple_request request;
        // A changed head may be refused without being wrong. Only what the reader takes has to
        // match the parser.
        if (readSimple(bytes, request) != simple_read::whole) continue;
        EXPECT_EQ(corvane::testing::differenceFromParser(bytes, request), "")
            << testing::PrintToString(bytes);
    }
}

}  // namespace
