// One connection's task in-process: a failing handler is logged with its peer and a trace, sends
// nothing of its answer and ends only its own connection.
#include "service/http/connection/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/log.hpp"
#include "service/hooks/webhook_handler.hpp"
#include "service/http/connection/listener.hpp"
#include "service/http/router.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using corvane::testing::http_client;

corvane::webhook hookAt(std::string path, std::int64_t switches,
                        std::vector<std::int64_t> momentary) {
    corvane::webhook hook;
    hook.Name = path;
    hook.Path = path;
    hook.SecretKey = "k";
    hook.NumSwitches = switches;
    hook.MomentarySwitches = std::move(momentary);
    return hook;
}

// Serves the process router on a free port from a thread of its own.
struct in_process_server {
    asio::io_context context{1};
    tcp::acceptor acceptor{context};
    std::thread runner;

    in_process_server() {
        EXPECT_EQ(corvane::openListener(acceptor, 0), "");
        asio::co_spawn(
            context,
            corvane::acceptLoop(
                acceptor, [this] { return asio::any_io_executor(context.get_executor()); },
                [](tcp::socket socket) {
                    const auto executor = socket.get_executor();
                    asio::co_spawn(executor, corvane::serveConnection(std::move(socket)),
                                   asio::detached);
                }),
            asio::detached);
        runner = std::thread([this] { context.run(); });
    }
    ~in_process_server() {
        context.stop();
        runner.join();
    }
    int port() const { return acceptor.local_endpoint().port(); }
};

int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST(Connection, AFailingHandlerEndsOnlyItsConnection) {
    // A handler without a bank fails once its key check has passed.
    corvane::registerPattern(corvane::processRouter(), "/failing",
                             corvane::webhook_handler{hookAt("failing", 1, {}), nullptr});
    corvane::registerPattern(corvane::processRouter(), "/fine",
                             corvane::makeWebhookHandler(hookAt("fine", 2, {})));
    // Declared first, so the log is restored only after the server has stopped.
    corvane::testing::captured_log captured;
    in_process_server server;
    http_client bystander(server.port());
    ASSERT_TRUE(bystander.send("GET /fine?key=k HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(bystander.readAnswer());

    http_client failing(server.port());
    ASSERT_TRUE(
        failing.send("GET /failing?key=k HTTP/1.1\r\nHost: t\r\n\r\n"
                     "GET /fine?key=k HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The answer was held back until the handler returned, so nothing of it is sent, and the
    // request after it is never answered.
    EXPECT_FALSE(failing.readAnswer());
    EXPECT_EQ(failing.pending, "");

    const std::string expected =
        "http: panic serving 127.0.0.1:" + std::to_string(localPort(failing.fd)) + ": ";
    const std::string log = captured.text();
    const auto at = log.find(expected);
    ASSERT_NE(at, std::string::npos) << log;
    const auto lineEnd = log.find('\n', at);
    EXPECT_GT(lineEnd, at + expected.size()) << "the failure's text follows the peer";
    EXPECT_NE(log.find("    ", lineEnd), std::string::npos) << "a trace follows the line";

    // The other connection and new ones go on.
    ASSERT_TRUE(bystander.send("GET /fine?key=k HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto later = bystander.readAnswer();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body, "[0,0]\n");
    const auto fresh =
        corvane::testing::roundTrip(server.port(), "GET /fine?key=k HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
}

}  // namespace
