// The built server's connection handling: keep-alive rules, pipelining, chunked bodies,
// "100-continue", requests the server refuses itself, and clients that go away.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::http_answer;
using corvane::testing::http_client;
using corvane::testing::occurrences;
using corvane::testing::roundTrip;
using corvane::testing::running_server;

const std::string definitions = R"(- name: lights
  path: lights
  secret_key: s3cr3t-key
  num_switches: 3
  momentary_switches: [0]
)";

const std::string readStates = "GET /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\n\r\n";

std::string states(const running_server& server) {
    auto answer = roundTrip(server.port, readStates);
    return answer ? answer->body : "(no answer)";
}

std::string postHead(std::string_view key, std::size_t length, std::string_view extra = "") {
    return "POST /lights?key=" + std::string(key) +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(extra) + "\r\n";
}

TEST(ConnectionEndToEnd, KeepAliveFollowsVersionAndConnectionHeader) {
    running_server server(definitions);
    const struct {
        const char* head;
        std::optional<std::string> connectionHeader;
        bool staysOpen;
    } cases[] = {
        {"GET /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\n\r\n", std::nullopt, true},
        {"GET /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close",
         false},
        {"GET /lights?key=s3cr3t-key HTTP/1.0\r\n\r\n", "close", false},
        {"GET /lights?key=s3cr3t-key HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
         true},
        {"GET /nowhere HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive", true},
    };
    for (const auto& c : cases) {
        http_client client(server.port);
        ASSERT_TRUE(client.send(c.head));
        const auto answer = client.readAnswer();
        ASSERT_TRUE(answer) << c.head;
        EXPECT_EQ(answer->header("Connection"), c.connectionHeader) << c.head;
        if (c.staysOpen) {
            ASSERT_TRUE(client.send(readStates)) << c.head;
            const auto next = client.readAnswer();
            ASSERT_TRUE(next) << c.head;
            EXPECT_EQ(next->body, "[0,0,0]\n");
        } else {
            EXPECT_TRUE(client.closedByServer()) << c.head;
        }
    }
}

TEST(ConnectionEndToEnd, PipelinedRequestsAreAnsweredInOrder) {
    running_server server(definitions);
    http_client client(server.port);
    // Empty lines before a request line, as some clients send after a body, are skipped.
    ASSERT_TRUE(client.send("\r\n" + postHead("s3cr3t-key", 7) + "[1,2,3]\r\n" + readStates +
                            postHead("s3cr3t-key", 3) + "[4]\n" + readStates + readStates));
    const char* expected[] = {"", "[1,2,3]\n", "", "[4,2,3]\n", "[0,2,3]\n"};
    for (const char* body : expected) {
        const auto answer = client.readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, body);
    }
}

// Plain requests, read whole without the parser when they arrive whole and through it when
// their body comes later, give the same answers wherever the bytes are split.
TEST(ConnectionEndToEnd, PlainRequestsInAnyPieces) {
    running_server server(definitions);
    const std::string post =
        postHead("s3cr3t-key", 7, "Content-Type: application/json\r\n") + "[5,6,7]";
    const std::string refused = "GET /lights?key=wrong HTTP/1.1\r\nHost: t\r\n\r\n";
    // Each POST stores anew, so the tag's version and the time move on; the rest stays the same.
    const auto withoutTag = [](std::string raw) {
        for (const char* field : {"ETag: ", "Last-Modified: "}) {
            const std::size_t at = raw.find(field);
            if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at) + 2 - at);
        }
        return raw;
    };
    http_client client(server.port);
    // Each part leaves at once, so the server's reads end where the parts do more often.
    const int noDelay = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    ASSERT_TRUE(client.send(post + readStates + refused));
    std::vector<std::string> whole;
    for (int i = 0; i < 3; ++i) {
        const auto answer = client.readAnswer();
        ASSERT_TRUE(answer) << i;
        whole.push_back(withoutTag(answer->rawWithoutDate()));
    }
    EXPECT_EQ(whole[0], "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(whole[1].find("\r\n\r\n[5,6,7]\n"), std::string::npos) << whole[1];
    EXPECT_NE(whole[2].find("404 page not found\n"), std::string::npos) << whole[2];
    const std::string bytes = post + readStates + refused;
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        ASSERT_TRUE(client.send(bytes.substr(0, cut)));
        ASSERT_TRUE(client.send(bytes.substr(cut)));
        for (int i = 0; i < 3; ++i) {
            const auto answer = client.readAnswer();
            ASSERT_TRUE(answer) << cut;
            EXPECT_EQ(withoutTag(answer->rawWithoutDate()), whole[i]) << cut << " " << i;
        }
    }
}

TEST(ConnectionEndToEnd, ChunkedBodiesInAnyPieces) {
    running_server server(definitions);
    const std::string head =
        "POST /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "3\r\n[7,\r\n4;ext=1\r\n8,-9\r\n1\r\n]\r\n0\r\nTrailer: x\r\n\r\n";
    http_client client(server.port);
    // The same request whole, then cut at every byte of its body.
    ASSERT_TRUE(client.send(head + body));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rawWithoutDate(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        ASSERT_TRUE(client.send(head + body.substr(0, cut)));
        ASSERT_TRUE(client.send(body.substr(cut)));
        answer = client.readAnswer();
        ASSERT_TRUE(answer) << cut;
        EXPECT_EQ(answer->status, 200) << cut;
    }
    ASSERT_TRUE(client.send(readStates));
    answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "[7,8,-9]\n");
}

TEST(ConnectionEndToEnd, ContinueOnlyForTheRightKey) {
    running_server server(definitions);
    {
        http_client client(server.port);
        ASSERT_TRUE(client.send(postHead("s3cr3t-key", 5, "Expect: 100-continue\r\n")));
        const auto interim = client.readAnswer();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(client.send("[3,3]"));
        const auto final = client.readAnswer();
        ASSERT_TRUE(final);
        EXPECT_EQ(final->status, 200);
        ASSERT_TRUE(client.send(readStates));
        const auto read = client.readAnswer();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->body, "[3,3,0]\n");
    }
    {
        // Without the key the body is never asked for: the 404 comes at once and the
        // connection closes, since the client may or may not send its body now.
        http_client client(server.port);
        ASSERT_TRUE(client.send(postHead("guess-key", 5, "Expect: 100-continue\r\n")));
        const auto answer = client.readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        EXPECT_EQ(answer->body, "404 page not found\n");
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_TRUE(client.closedByServer());
    }
    EXPECT_EQ(states(server), "[0,3,0]\n");
}

TEST(ConnectionEndToEnd, UnreadBodiesAreSkippedOrTheConnectionCloses) {
    running_server server(definitions);
    {
        // A small body that the handler does not read is dropped before the next request.
        http_client client(server.port);
        ASSERT_TRUE(
            client.send("GET /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\n"
                        "Content-Length: 7\r\n\r\n[9,9,9]" +
                        postHead("wrong", 7) + "[8,8,8]" + readStates));
        for (const char* body : {"[0,0,0]\n", "404 page not found\n", "[0,0,0]\n"}) {
            const auto answer = client.readAnswer();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->body, body);
        }
    }
    {
        // A large one is not read at all.
        http_client client(server.port);
        ASSERT_TRUE(client.send(postHead("wrong", 1 << 20)));
        const auto answer = client.readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_TRUE(client.closedByServer());
    }
}

TEST(ConnectionEndToEnd, RequestsTheServerCannotTakeGetItsOwnAnswer) {
    running_server server(definitions);
    const struct {
        std::string request;
        int status;
    } cases[] = {
        {"GET /lights HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
         431},
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET /lights HTTP/2.0\r\nHost: t\r\n\r\n", 400},
        {"GET /lights?key=s3cr3t-key HTTP/1.1\r\n\r\n", 400},
        {"GET /lights HTTP/1.1\r\nHost: t\r\nBroken header\r\n\r\n", 400},
        {"POST /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n"
         "Content-Length: 3\r\n\r\n[1]",
         400},
        {"POST /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n"
         "\r\n1\r\n1\r\n0\r\n\r\n",
         501},
        {"POST /lights?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
         "Expect: something-else\r\n\r\n[1]",
         417},
        {"GET /light%zzs?key=s3cr3t-key HTTP/1.1\r\nHost: t\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        http_client client(server.port);
        ASSERT_TRUE(client.send(c.request));
        const auto answer = client.readAnswer();
        ASSERT_TRUE(answer) << c.request.substr(0, 60);
        EXPECT_EQ(answer->status, c.status) << c.request.substr(0, 60);
        EXPECT_EQ(answer->header("Connection"), "close") << c.request.substr(0, 60);
        EXPECT_EQ(answer->headerCount("Date"), 1u);
        EXPECT_TRUE(client.closedByServer()) << c.request.substr(0, 60);
    }
    EXPECT_EQ(states(server), "[0,0,0]\n");
    EXPECT_EQ(corvane::testing::settledLog(server, "/lights", "lights"), "");
}

// A head is read up to 64 KiB, its final empty line included; one byte more is refused with 431
// and a close, wherever the excess lies: the request line, the last field, or a last field
// after many others.
TEST(ConnectionEndToEnd, TheHeadLimitIsExact) {
    running_server server(definitions);
    constexpr std::size_t limit = 64 * 1024;
    std::string manyFields;
    for (int i = 0; i < 300; ++i) manyFields += "X-Field-" + std::to_string(i) + ": value\r\n";
    const auto lastField = [](const std::string& before, std::size_t size) {
        std::string head = "GET /nowhere HTTP/1.1\r\nHost: t\r\n" + before + "X-Long: ";
        return head + std::string(size - head.size() - 4, 'b') + "\r\n\r\n";
    };
    // Heads of exactly `size` bytes, the excess in one place.
    const struct {
        const char* place;
        std::function<std::string(std::size_t)> head;
    } places[] = {
        {"request line",
         [](std::size_t size) {
             const std::string rest = " HTTP/1.1\r\nHost: t\r\n\r\n";
             return "GET /" + std::string(size - 5 - rest.size(), 'a') + rest;
         }},
        {"last field", [&](std::size_t size) { return lastField("", size); }},
        {"last field after many", [&](std::size_t size) { return lastField(manyFields, size); }},
    };
    for (const auto& place : places) {
        for (const std::size_t size : {limit - 1, limit, limit + 1, limit + 40}) {
            const std::string head = place.head(size);
            ASSERT_EQ(head.size(), size);
            const std::string what = std::string(place.place) + " " + std::to_string(size);
            http_client client(server.port);
            ASSERT_TRUE(client.send(head));
            const auto answer = client.readAnswer();
            ASSERT_TRUE(answer) << what;
            if (size <= limit) {
                EXPECT_EQ(answer->status, 404) << what;
                EXPECT_EQ(answer->header("Connection"), std::nullopt) << what;
                // Still open for the next request.
                ASSERT_TRUE(client.send(readStates));
                const auto next = client.readAnswer();
                ASSERT_TRUE(next) << what;
                EXPECT_EQ(next->status, 200) << what;
            } else {
                EXPECT_EQ(answer->status, 431) << what;
                EXPECT_EQ(answer->header("Connection"), "close") << what;
                EXPECT_TRUE(client.closedByServer()) << what;
            }
        }
    }
    EXPECT_EQ(corvane::testing::settledLog(server, "/lights", "lights"), "");
}

TEST(ConnectionEndToEnd, ClientsThatLeaveMidRequestEndOnlyTheirConnection) {
    running_server server(definitions);
    ASSERT_EQ(roundTrip(server.port, postHead("s3cr3t-key", 5) + "[1,1]")->status, 200);
    {
        http_client client(server.port);
        ASSERT_TRUE(client.send("GET /lights?key=s3cr3t-key HTTP/1.1\r\nHost:"));
    }
    // A body cut inside its first value is refused whole, whether the client ends its stream or
    // resets the connection.
    {
        http_client client(server.port);
        ASSERT_TRUE(client.send(postHead("s3cr3t-key", 100) + "[2,2,2"));
        client.shutdownSending();
        EXPECT_TRUE(server.waitForLog("Failed to parse json for 'lights': ", 1)) << server.log();
    }
    {
        http_client client(server.port);
        ASSERT_TRUE(client.send(postHead("s3cr3t-key", 100) + "[3,3,"));
        client.reset();
        EXPECT_TRUE(server.waitForLog("Failed to parse json for 'lights': ", 2)) << server.log();
    }
    http_client reader(server.port);
    ASSERT_TRUE(reader.send(readStates));
    const auto answer = reader.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "[1,1,0]\n");
    EXPECT_EQ(server.out(), "");
}

// The server is held stopped while a client sends a GET and resets the connection, so when it
// runs again the request and the reset are both there before it can answer.
TEST(ConnectionEndToEnd, AnAnswerThatCannotBeSentResetsNothing) {
    running_server server(definitions);
    ASSERT_EQ(roundTrip(server.port, postHead("s3cr3t-key", 7) + "[5,6,7]")->status, 200);
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(server.pid, &status, WUNTRACED), server.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    {
        http_client client(server.port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(readStates));
        client.reset();
    }
    ASSERT_EQ(kill(server.pid, SIGCONT), 0);
    EXPECT_TRUE(server.waitForLog("Failed to send response: ")) << server.log();
    EXPECT_EQ(states(server), "[5,6,7]\n");
    EXPECT_EQ(states(server), "[0,6,7]\n");
}

// The states [first, first + 1, ...], as a POST body.
std::string countingStates(std::size_t switches, std::int64_t first) {
    std::string states = "[";
    for (std::size_t i = 0; i < switches; ++i) {
        if (i > 0) states += ',';
        states += std::to_string(first + static_cast<std::int64_t>(i));
    }
    states += ']';
    return states;
}

// How many memory files the server holds: one per long body it keeps for its GETs.
std::size_t memoryFiles(pid_t pid) {
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with("/memfd:")) ++count;
    }
    return count;
}

// Sends the request from a socket with a small receive window, waits for the first bytes of
// the answer and resets the connection, so the server's send fails while it is writing.
void takePartAndReset(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int window = 4096;  // set before connecting, so the window is small from the start
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    const timeval patience{30, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The answer has begun once its first bytes are here; then the client resets.
    std::string first;
    while (first.size() < 15) {
        char piece[1024];
        const ssize_t got = recv(fd, piece, sizeof piece, 0);
        ASSERT_GT(got, 0) << "the answer did not begin";
        first.append(piece, static_cast<std::size_t>(got));
    }
    ASSERT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
    const linger abort{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    close(fd);
}

// Ten digits per state: a body of about 22 MB, far more than the socket buffers hold.
constexpr std::size_t manySwitches = 2000000;

// Stores the states in the hook at /big?key=k, then cuts off a GET of them mid-send and waits
// for the server to log the failed send.
void storeAndCutOffAGet(const running_server& server, const std::string& states) {
    const auto stored = roundTrip(server.port, corvane::testing::postRequest("/big?key=k", states));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200);
    ASSERT_NO_FATAL_FAILURE(
        takePartAndReset(server.port, corvane::testing::getRequest("/big?key=k")));
    EXPECT_TRUE(server.waitForLog("Failed to send response: ", 1, std::chrono::seconds(120)))
        << server.log();
}

// A client with a small receive window takes part of a large answer and resets: the send fails
// while the server is writing, after the values were taken, and the values come back.
TEST(ConnectionEndToEnd, MomentaryValuesOfAnAnswerCutOffMidSendAreKept) {
    const std::string bigHook = R"(- name: big
  path: big
  secret_key: k
  num_switches: 2000000
  momentary_switches: [0, 1999999]
)";
    running_server server(bigHook);
    ASSERT_NO_FATAL_FAILURE(storeAndCutOffAGet(server, countingStates(manySwitches, 1000000000)));
    const std::string get = corvane::testing::getRequest("/big?key=k");
    // The next complete answer reports the momentary values; the one after it reads 0.
    const auto kept = roundTrip(server.port, get);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body.substr(0, 12), "[1000000000,");
    EXPECT_EQ(kept->body.substr(kept->body.size() - 13), ",1001999999]\n");
    const auto after = roundTrip(server.port, get);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body.substr(0, 13), "[0,1000000001");
    EXPECT_EQ(after->body.substr(after->body.size() - 4), ",0]\n");
    EXPECT_EQ(occurrences(server.log(), "Failed to send response: "), 1u) << server.log();
}

// A long body shared by the GETs is sent from its memory file: whole, framed right for pipelined
// requests, and replaced, not added to, when the states change.
TEST(ConnectionEndToEnd, ALongSharedBodyIsSentWholeAndFollowsChanges) {
    constexpr std::size_t switches = 40000;  // eight digits each: about 360 KB
    running_server server(R"(- name: long
  path: long
  secret_key: k
  num_switches: 40000
)");
    const std::string get = corvane::testing::getRequest("/long?key=k");
    for (const std::int64_t first : {10000000, 20000000}) {
        SCOPED_TRACE(first);
        const std::string states = countingStates(switches, first);
        const auto stored =
            roundTrip(server.port, corvane::testing::postRequest("/long?key=k", states));
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->status, 200);
        http_client client(server.port);
        ASSERT_TRUE(client.send(get + get + get));
        for (int answerNumber = 0; answerNumber < 3; ++answerNumber) {
            const auto answer = client.readAnswer();
            ASSERT_TRUE(answer) << answerNumber;
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, states + "\n") << answerNumber;
        }
        EXPECT_EQ(memoryFiles(server.pid), 1u);
    }
    EXPECT_EQ(corvane::testing::settledLog(server, "/long", "long"), "");
}

// A client that resets in the middle of a shared long answer costs only its connection: the
// failed send is logged once and the next GET gets the whole body.
TEST(ConnectionEndToEnd, AResetInTheMiddleOfASharedLongAnswerLeavesTheServerWell) {
    running_server server(R"(- name: big
  path: big
  secret_key: k
  num_switches: 2000000
)");
    const std::string states = countingStates(manySwitches, 1000000000);
    ASSERT_NO_FATAL_FAILURE(storeAndCutOffAGet(server, states));
    const auto whole = roundTrip(server.port, corvane::testing::getRequest("/big?key=k"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == states + "\n") << "a body of " << whole->body.size() << " bytes";
    EXPECT_EQ(memoryFiles(server.pid), 1u);
    EXPECT_EQ(occurrences(server.log(), "Failed to send response: "), 1u) << server.log();
}

}  // namespace
