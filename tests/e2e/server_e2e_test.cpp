// The built server over real sockets: exact answers of the read and write paths, the key check,
// the router's redirects and "*", HEAD, and the log lines that name hooks.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "service/http/answer/redirect_body.hpp"
#include "service/http/router.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::getRequest;
using corvane::testing::http_answer;
using corvane::testing::http_client;
using corvane::testing::postRequest;
using corvane::testing::roundTrip;
using corvane::testing::running_server;

// The tests share these two hooks. The path of "lights" has no trailing slash, so it matches
// exactly, and its switch 0 is momentary: a read that reports it resets it. "tree/" ends in a
// slash and so also takes what lies below it, such as /tree/leaf.
const std::string definitions = R"(- name: lights
  path: lights
  secret_key: s3cr3t-key
  num_switches: 3
  momentary_switches: [0]
- name: 'odd %s %v "double" ''single'''
  path: tree/
  secret_key: tree-key
  num_switches: 2
)";
// The name as YAML yields it: inside single quotes, '' stands for one quote, while %s, %v and the
// double quotes stay as they are. A log call that took the name as a format string would change
// this text, and the search for it would fail.
const std::string oddName = R"(odd %s %v "double" 'single')";

// A failed exchange is recorded as a test failure, and an empty answer is returned, so callers can
// compare fields without checking an optional first. answersHead must be true for HEAD requests,
// whose answers carry no body whatever their Content-Length says.
http_answer answerTo(const running_server& server, const std::string& request,
                     bool answersHead = false) {
    auto answer = roundTrip(server.port, request, answersHead);
    EXPECT_TRUE(answer.has_value()) << request;
    return answer.value_or(http_answer{});
}

// A hook's strong entity tag: the process's start mark and the states' version.
const std::regex entityTagShape(R"(^"[0-9a-f]{16}-[0-9a-f]+"$)");

// Checks the shape only: three-letter day and month, fixed digit counts and GMT. A day of 99 would
// still match.
const std::regex imfFixdate(R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} [A-Z][a-z]{2} \d{4} )"
                            R"(\d{2}:\d{2}:\d{2} GMT$)");

// The raw answer without its Date, ETag and Last-Modified lines, the ones that differ from run to
// run, after checking the shape of the tag and of the time.
std::string rawWithoutDateAndTag(const http_answer& answer) {
    std::string raw = answer.rawWithoutDate();
    const std::optional<std::string> tag = answer.header("ETag");
    const std::optional<std::string> changed = answer.header("Last-Modified");
    EXPECT_TRUE(tag.has_value()) << raw;
    EXPECT_TRUE(changed.has_value()) << raw;
    // Without both headers there is nothing to cut, and reading the empty optional below would be
    // undefined. The missing one has already failed the test.
    if (!tag || !changed) return raw;
    EXPECT_TRUE(std::regex_match(*tag, entityTagShape)) << *tag;
    EXPECT_TRUE(std::regex_match(*changed, imfFixdate)) << *changed;
    // The loop below erases just the first match of each line, so the counts are what rules out a
    // second copy.
    EXPECT_EQ(answer.headerCount("ETag"), 1u);
    EXPECT_EQ(answer.headerCount("Last-Modified"), 1u);
    // The lines are rebuilt from the values just read, line end included, so cutting them leaves
    // the other headers and the blank line intact. A header name spelled in another case is not
    // found, stays in the text and fails the caller's comparison.
    for (const std::string& line :
         {"ETag: " + *tag + "\r\n", "Last-Modified: " + *changed + "\r\n"}) {
        const std::size_t at = raw.find(line);
        if (at != std::string::npos) raw.erase(at, line.size());
    }
    return raw;
}

// The length is 18 characters of text plus the newline, 19. There is no ETag or Last-Modified
// here, so tests compare it with rawWithoutDate() and not with the stricter helper above.
const std::string notFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n";

// The steps build on each other through the state of one server: each read depends on the writes
// and reads before it, so they cannot be reordered or split.
TEST(ServerEndToEnd, ReadAndWriteAnswersByteForByte) {
    running_server server(definitions);
    const http_answer fresh = answerTo(server, getRequest("/lights?key=s3cr3t-key"));
    EXPECT_EQ(rawWithoutDateAndTag(fresh),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 8\r\n\r\n[0,0,0]\n");

    // 9223372036854775807 is the largest signed 64-bit value. Had it passed through a double it
    // would come back rounded, so the reads below also show that integers are kept exactly.
    const http_answer stored =
        answerTo(server, postRequest("/lights?key=s3cr3t-key", "[5,-1,9223372036854775807]"));
    EXPECT_EQ(stored.rawWithoutDate(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const http_answer head =
        answerTo(server, "HEAD /lights?key=s3cr3t-key HTTP/1.1\r\nHost: test\r\n\r\n", true);
    EXPECT_EQ(rawWithoutDateAndTag(head), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The write in between raised the version of the states, so the tag must differ from the one
    // of the first read.
    EXPECT_NE(head.header("ETag"), fresh.header("ETag"));

    // The 400 does not undo what was parsed: the 1 in front of the bad element is stored, as the
    // next read shows, while position 1 keeps -1 and position 2, which the body does not reach,
    // keeps its value.
    const http_answer refused =
        answerTo(server, postRequest("/lights?key=s3cr3t-key", "[1,\"x\"]"));
    EXPECT_EQ(refused.rawWithoutDate(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 21\r\n\r\n"
              "Failed to parse json\n");
    // The log is written apart from the answer, so the line may come after it and has to be waited
    // for. The parser's own reason after the colon is left open.
    EXPECT_TRUE(server.waitForLog("Failed to parse json for 'lights': ")) << server.log();

    // The momentary switch 0 reports the value stored last exactly once, then 0.
    const http_answer momentary = answerTo(server, getRequest("/lights?key=s3cr3t-key"));
    // The 1 comes from the refused write, which replaced the 5 before any GET reported it. The
    // length is 26 characters for the array plus the newline.
    EXPECT_EQ(rawWithoutDateAndTag(momentary),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 27\r\n\r\n[1,-1,9223372036854775807]\n");
    EXPECT_EQ(answerTo(server, getRequest("/lights?key=s3cr3t-key")).body,
              "[0,-1,9223372036854775807]\n");
    // A second read after the reset shows that the 0 stays and that the switches that are not
    // momentary keep their values however often they are read.
    EXPECT_EQ(answerTo(server, getRequest("/lights?key=s3cr3t-key")).body,
              "[0,-1,9223372036854775807]\n");
    EXPECT_EQ(server.out(), "");
}

// The requests take different ways to an answer: read, write, a body that is no array, no route,
// redirect, both uses of "*" and an HTTP/1.1 request without Host. A path that built its answer
// without the shared Date, or added it twice, would show here.
TEST(ServerEndToEnd, EveryAnswerCarriesOneDate) {
    running_server server(definitions);
    for (const std::string& request :
         {getRequest("/lights?key=s3cr3t-key"), postRequest("/lights?key=s3cr3t-key", "[1]"),
          postRequest("/lights?key=s3cr3t-key", "{}"), getRequest("/nowhere"),
          getRequest("/tree?key=tree-key"), std::string("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n"),
          std::string("GET * HTTP/1.1\r\nHost: test\r\n\r\n"),
          std::string("GET / HTTP/1.1\r\n\r\n")}) {
        const http_answer answer = answerTo(server, request);
        EXPECT_EQ(answer.headerCount("Date"), 1u) << request;
        // A missing Date becomes the empty text, which fails the match instead of throwing.
        EXPECT_TRUE(std::regex_match(answer.header("Date").value_or(""), imfFixdate))
            << answer.header("Date").value_or("(none)");
    }
}

// The client gets the same bytes whether the hook does not exist, the key is missing or the key is
// wrong, so an answer does not reveal which paths are hooks. Only the log tells the cases apart.
TEST(ServerEndToEnd, FailedKeyChecksLookLikeAPathWithoutARoute) {
    running_server server(definitions);
    EXPECT_EQ(answerTo(server, getRequest("/no/route/here")).rawWithoutDate(), notFound);
    // The parameter name is case-sensitive, so "Key" counts as no key at all, whereas "key=" is a
    // key that is present but empty and fails the comparison instead. The two /tree/leaf cases
    // reach the second hook through its subtree.
    const struct {
        std::string request;
        std::string logged;
    } cases[] = {
        {getRequest("/lights"), "No key found for webhook: lights"},
        {getRequest("/lights?other=1&Key=s3cr3t-key"), "No key found for webhook: lights"},
        {getRequest("/lights?key="), "Failed to authenticate request for webhook: lights"},
        {getRequest("/lights?key=guess-key"), "Failed to authenticate request for webhook: lights"},
        {postRequest("/lights?key=guess-key", "[7,7,7]"),
         "Failed to authenticate request for webhook: lights"},
        {getRequest("/tree/leaf"), "No key found for webhook: " + oddName},
        {getRequest("/tree/leaf?key=guess-key"),
         "Failed to authenticate request for webhook: " + oddName},
    };
    // The line is queued before the answer and written soon after: each request adds one.
    std::map<std::string, std::size_t> expectedCounts;
    for (const auto& c : cases) {
        EXPECT_EQ(answerTo(server, c.request).rawWithoutDate(), notFound) << c.request;
        // Several cases log the same text, so the expected number rises per text: the first two
        // cases expect "No key found" for lights once, then twice.
        const std::size_t expected = ++expectedCounts[c.logged];
        // The result can be dropped because the exact count below fails both when the line is
        // missing and when it was written too often.
        server.waitForLog(c.logged, expected);
        EXPECT_EQ(corvane::testing::occurrences(server.log(), c.logged), expected)
            << c.request << "\n"
            << server.log();
    }
    // The POST with the guessed key carried [7,7,7]; zeros here show that it was refused before
    // anything was stored.
    EXPECT_EQ(answerTo(server, getRequest("/lights?key=s3cr3t-key")).body, "[0,0,0]\n");
    // Taken after all requests, including one with the right key, so that neither configured nor
    // guessed keys may appear in any line logged so far.
    const std::string log = server.log();
    EXPECT_EQ(log.find("s3cr3t-key"), std::string::npos) << log;
    EXPECT_EQ(log.find("guess-key"), std::string::npos) << log;
    EXPECT_EQ(log.find("tree-key"), std::string::npos) << log;
}

// In the fourth case "." is dropped and "a/.." cancels out, which leaves /tree/b, and the query is
// carried over untouched. /lights/ is already clean and no hook owns a subtree there, so it is not
// sent on to /lights.
TEST(ServerEndToEnd, RedirectsKeepTheQuery) {
    running_server server(definitions);
    const struct {
        std::string request;
        const char* location;
    } cases[] = {
        {getRequest("/tree?key=tree-key"), "/tree/?key=tree-key"},
        {getRequest("/tree"), "/tree/"},
        {getRequest("//lights?key=s3cr3t-key"), "/lights?key=s3cr3t-key"},
        {getRequest("/tree/./a/../b?x=1&y=2"), "/tree/b?x=1&y=2"},
        {getRequest("/lights/"), nullptr},  // clean, no subtree: the plain 404
    };
    for (const auto& c : cases) {
        const http_answer answer = answerTo(server, c.request);
        if (c.location == nullptr) {
            EXPECT_EQ(answer.rawWithoutDate(), notFound);
            continue;
        }
        EXPECT_EQ(answer.status, 301) << c.request;
        EXPECT_EQ(answer.header("Location"), c.location) << c.request;
        EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8") << c.request;
        EXPECT_EQ(answer.body, corvane::redirectBody(c.location)) << c.request;
        // The expected body comes from the server's own redirectBody(), so this fixed phrase is
        // the one check of the text that does not depend on that function.
        EXPECT_NE(answer.body.find("Moved Permanently"), std::string::npos);
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    }
    // Redirects come before the key check, for every method; other methods than GET and HEAD
    // get 308, which clients follow with the same method and body.
    const http_answer posted = answerTo(server, postRequest("/tree?key=wrong", "[1]"));
    EXPECT_EQ(posted.status, 308);
    EXPECT_EQ(posted.raw.substr(0, posted.raw.find("\r\n")), "HTTP/1.1 308 Permanent Redirect");
    EXPECT_EQ(posted.header("Location"), "/tree/?key=wrong");
    EXPECT_EQ(posted.header("Content-Type"), std::nullopt);
    EXPECT_EQ(posted.body, "");
    // Both messages of a failed key check contain "webhook". Their absence after a POST with a
    // wrong key shows that the redirect was decided first.
    EXPECT_EQ(server.log().find("webhook"), std::string::npos) << server.log();
}

// A Location and body longer than the pieces they are sent in arrive whole and framed, escapes
// cut between pieces included, for GET, HEAD and POST pipelined on one connection.
TEST(ServerEndToEnd, LongRedirectsArriveWhole) {
    running_server server(definitions);
    http_client client(server.port);
    // Each quote is escaped as %22, so 20000 bytes of path grow to 60000 in the Location. The
    // query is copied as it is; its ampersands, angle brackets and quote need escaping in the HTML
    // body instead. The whole Location is 7 + 60000 + 1 + 10017 = 70025 bytes.
    const std::string path(20000, '"');
    const std::string query = "key=s3cr3t-key" + std::string(10000, '&') + "<'>";
    std::string location = "/lights";
    for (std::size_t i = 0; i < path.size(); ++i) location += "%22";
    location += "?" + query;
    const std::string target = "//lights" + path + "?" + query;
    // All four requests go out before any answer is read, so the answers must come back in order
    // and each must end exactly where its framing says.
    ASSERT_TRUE(client.send(getRequest(target) + "HEAD " + target + " HTTP/1.1\r\nHost: t\r\n\r\n" +
                            postRequest(target, "[1]") + getRequest("/lights?key=s3cr3t-key")));
    const auto got = client.readAnswer();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 301);
    EXPECT_EQ(got->header("Location"), location);
    EXPECT_EQ(got->body, corvane::redirectBody(location));
    // Passing true keeps the reader from waiting for a body. The Content-Length still has to be
    // the size of the body that GET received.
    const auto head = client.readAnswer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 301);
    EXPECT_EQ(head->header("Location"), location);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(got->body.size()));
    const auto posted = client.readAnswer();
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 308);
    EXPECT_EQ(posted->header("Location"), location);
    EXPECT_EQ(posted->body, "");
    const auto read = client.readAnswer();
    ASSERT_TRUE(read);
    // The zeros show that the redirected POST stored nothing, and a readable answer at this point
    // shows that no stray bytes were left by the three before it.
    EXPECT_EQ(read->body, "[0,0,0]\n");
}

TEST(ServerEndToEnd, AWriteFollowingItsRedirectIsStored) {
    running_server server(definitions);
    http_client client(server.port);
    ASSERT_TRUE(client.send(postRequest("//lights?key=s3cr3t-key", "[4,5,6]")));
    const auto redirected = client.readAnswer();
    ASSERT_TRUE(redirected);
    ASSERT_EQ(redirected->status, 308);
    const auto location = redirected->header("Location");
    // A fatal check, because the value is dereferenced and used as the next request's target.
    ASSERT_EQ(location, "/lights?key=s3cr3t-key");
    // As a client that follows a 308 does: the same method and body to the new target.
    ASSERT_TRUE(client.send(postRequest(*location, "[4,5,6]")));
    const auto stored = client.readAnswer();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    // Switch 0 is momentary, but this is the first read since the write, so it still reports 4.
    EXPECT_EQ(answerTo(server, getRequest("/lights?key=s3cr3t-key")).body, "[4,5,6]\n");
}

TEST(ServerEndToEnd, HeadAnswersHaveNoBody) {
    running_server server(definitions);
    http_client client(server.port);
    // Each answer is read as bodiless; a stray body would be taken for the next answer's head.
    const struct {
        const char* target;
        int status;
        // An empty optional demands that the header is absent, as in the 200 to a HEAD.
        std::optional<std::string> contentType;
    } cases[] = {
        {"/tree?key=tree-key", 301, "text/html; charset=utf-8"},
        {"/lights?key=s3cr3t-key", 200, std::nullopt},
        {"/lights?key=wrong", 404, "text/plain; charset=utf-8"},
        {"/nowhere", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send("HEAD " + std::string(c.target) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        const auto answer = client.readAnswer(true);
        ASSERT_TRUE(answer) << c.target;
        EXPECT_EQ(answer->status, c.status) << c.target;
        EXPECT_EQ(answer->header("Content-Type"), c.contentType) << c.target;
        // The answer must stop at the blank line that ends its head.
        EXPECT_EQ(answer->raw.substr(answer->raw.size() - 4), "\r\n\r\n");
    }
    ASSERT_TRUE(client.send(getRequest("/lights?key=s3cr3t-key")));
    const auto last = client.readAnswer();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "[0,0,0]\n");
}

// The order matters: "GET *" makes the server close the connection, so it comes last on this
// client, and the final read needs another connection.
TEST(ServerEndToEnd, StarTargetAndOtherMethods) {
    running_server server(definitions);
    http_client client(server.port);
    ASSERT_TRUE(client.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto options = client.readAnswer();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->rawWithoutDate(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Other methods with the right key: the empty 200, and nothing changes.
    for (const char* method : {"PUT", "DELETE", "get", "PATCH"}) {
        // Method names are case-sensitive, so "get" is not a read. The three body bytes must be
        // consumed although nothing uses them; left in the stream, "[9]" would be taken for the
        // start of the next request. Stored, they would turn the last read into [9,0,0].
        ASSERT_TRUE(client.send(std::string(method) +
                                " /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\n"
                                "Content-Length: 3\r\n\r\n[9]"));
        auto answer = client.readAnswer();
        ASSERT_TRUE(answer) << method;
        EXPECT_EQ(answer->rawWithoutDate(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            << method;
    }
    ASSERT_TRUE(client.send("GET * HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto star = client.readAnswer();
    ASSERT_TRUE(star);
    EXPECT_EQ(star->status, 400);
    EXPECT_EQ(star->body, "");
    EXPECT_EQ(star->header("Content-Length"), "0");
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(answerTo(server, getRequest("/lights?key=s3cr3t-key")).body, "[0,0,0]\n");
}

// The host and port inside the target do not choose the hook: the write and the read name
// different ones, and both reach /lights. The one-element body leaves the other two switches at 0.
TEST(ServerEndToEnd, AbsoluteFormTargets) {
    running_server server(definitions);
    ASSERT_EQ(answerTo(server, postRequest("http://elsewhere.example/lights?key=s3cr3t-key", "[4]"))
                  .status,
              200);
    const http_answer read =
        answerTo(server, getRequest("http://elsewhere.example:81/lights?key=s3cr3t-key"));
    EXPECT_EQ(read.body, "[4,0,0]\n");
}

}  // namespace
