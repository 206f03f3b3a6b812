// The listener: port texts, the listening socket, the accept loop and its retry delays.
#include "service/http/connection/listener.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A number is read as decimal even with leading zeros, so 007 is 7, and 65535 is the largest
// accepted. Signs, blanks, a hex prefix or trailing text make the whole text invalid instead of
// being skipped, and a name that is no known service gives no port either.
TEST(Listener, PortTexts) {
    const struct {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"0", 0},         {"7200", 7200},
        {"65535", 65535}, {"007", 7},
        {"65536", {}},    {"99999999999", {}},
        {"-1", {}},       {"+80", {}},
        {" 80", {}},      {"80 ", {}},
        {"0x50", {}},     {"", {}},
        {"8080/tcp", {}}, {"no-such-service-here", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(corvane::parseListenPort(c.text), c.port) << c.text;
}

// Names depend on the services database of the machine, so the test looks there first and skips
// itself when the entry it needs is absent.
TEST(Listener, ServiceNamesFromTheSystemList) {
    if (getservbyname("http-alt", "tcp") == nullptr)
        GTEST_SKIP() << "this system's list of services has no http-alt";
    EXPECT_EQ(corvane::parseListenPort("http-alt"), 8080);
    EXPECT_EQ(corvane::parseListenPort("http"), 80);
    // Only TCP services count.
    if (getservbyname("syslog", "tcp") == nullptr && getservbyname("syslog", "udp") != nullptr) {
        // This check runs where syslog is listed for UDP but not for TCP, since elsewhere a
        // missing result would not show that the protocol matters.
        EXPECT_EQ(corvane::parseListenPort("syslog"), std::nullopt);
    }
}

// Running out of descriptors is retried after a pause, and a connection aborted before it was
// accepted is passed over. A cancelled operation has to stop the loop, because closing the
// acceptor is how a running loop is ended. The end-of-file code comes from another error category
// than the system codes.
TEST(Listener, AcceptFailures) {
    using corvane::accept_failure;
    const struct {
        boost::system::error_code error;
        accept_failure kind;
    } cases[] = {
        {{EMFILE, boost::system::system_category()}, accept_failure::retry_after_delay},
        {{ENFILE, boost::system::system_category()}, accept_failure::retry_after_delay},
        {{EINTR, boost::system::system_category()}, accept_failure::retry_after_delay},
        {{ETIMEDOUT, boost::system::system_category()}, accept_failure::retry_after_delay},
        {{ECONNABORTED, boost::system::system_category()}, accept_failure::skip},
        {{ECONNRESET, boost::system::system_category()}, accept_failure::stop},
        {{ENOBUFS, boost::system::system_category()}, accept_failure::stop},
        {{EBADF, boost::system::system_category()}, accept_failure::stop},
        {asio::error::operation_aborted, accept_failure::stop},
        {asio::error::eof, accept_failure::stop},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvane::classifyAcceptFailure(c.error), c.kind) << c.error.message();
}

// A delay of zero means that no failure came before, and it leads to 5 ms. The seventh doubling
// gives 640 ms; the next would give 1280 ms and is held at one second, where it stays.
TEST(Listener, RetryDelaysDoubleFromFiveMillisecondsToOneSecond) {
    const std::vector<std::string> expected{"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                            "160ms", "320ms", "640ms", "1s",   "1s"};
    std::chrono::milliseconds delay{0};
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Each result is fed back as the previous delay, which is how a run of failures grows.
        delay = corvane::nextAcceptDelay(delay);
        seen.push_back(corvane::formatDelay(delay));
    }
    EXPECT_EQ(seen, expected);
}

// Acceptors on one listening socket: only the first to fail logs, and its delay doubles; the
// others wait as long without a line. An accept begun during the run that succeeds starts the
// delays over; one begun before the run does not, as it may have come first.
TEST(Listener, AcceptorsShareOneRunOfFailures) {
    // An accept is split into its beginning and its outcome so that the table can interleave two
    // acceptors, which decides whether a success ends the run.
    enum event { begins, fails, accepts };
    // The delay and the log flag are compared on failure steps alone; on the other steps they are
    // fillers.
    const struct {
        int acceptor;
        event what;
        int delayMs;  // of the pause after a failure
        bool logs;
    } steps[] = {
        {0, begins, 0, false},  {1, begins, 0, false},  {1, fails, 5, true},
        {0, accepts, 0, false},  // begun before the run: it goes on
        {0, begins, 0, false},  {0, fails, 5, false},   {1, begins, 0, false},
        {1, fails, 10, true},   {0, begins, 0, false},  {0, fails, 10, false},
        {1, begins, 0, false},  {1, fails, 20, true},   {0, begins, 0, false},
        {0, accepts, 0, false},  // begun during the run: the next failure starts over
        {0, begins, 0, false},  {0, fails, 5, true},    {1, begins, 0, false},
        {1, fails, 5, false},   {0, begins, 0, false},  {0, fails, 10, true},
        {1, begins, 0, false},  {1, accepts, 0, false}, {1, begins, 0, false},
        {1, fails, 5, true},
    };
    corvane::accept_retry_run run;
    // The addresses of these two elements tell the acceptors apart; their values are not used.
    const int names[2] = {};
    // What each acceptor read from the run when its latest accept began, kept until that accept
    // succeeds.
    std::uint64_t before[2] = {};
    int index = 0;
    for (const auto& step : steps) {
        ++index;
        const int who = step.acceptor;
        if (step.what == begins) {
            // This has to be taken at the beginning of the accept. In step 4 acceptor 0 returns a
            // value from before the first failure, so the run continues and step 8 pauses 10 ms;
            // in step 12 its value is from within the run, so step 14 is back at 5 ms.
            before[who] = corvane::runBeforeAccept(run);
        } else if (step.what == accepts) {
            corvane::endFailureRun(run, before[who]);
        } else {
            const corvane::accept_pause pause = corvane::pauseAfterFailure(run, &names[who]);
            EXPECT_EQ(pause.delay, std::chrono::milliseconds(step.delayMs)) << "step " << index;
            EXPECT_EQ(pause.logs, step.logs) << "step " << index;
        }
    }
    // A long run stops doubling at one second, for its logger and the others alike.
    for (int i = 0; i < 20; ++i) corvane::pauseAfterFailure(run, &names[1]);
    // Acceptor 1 logged the last failure in the table, so it is the one whose repeated failures
    // lengthen the delay. Acceptor 0 then gets the same pause.
    EXPECT_EQ(corvane::pauseAfterFailure(run, &names[1]).delay, 1000ms);
    EXPECT_EQ(corvane::pauseAfterFailure(run, &names[0]).delay, 1000ms);
}

// Runs the accept loop on its own thread until the acceptor is closed.
struct accepting {
    // Declared first and so destroyed last, since the acceptor and the accepted sockets depend on
    // it.
    asio::io_context context{1};
    tcp::acceptor acceptor{context};
    std::vector<tcp::socket> accepted;  // touched only on the loop's thread
    // Stays empty until the loop has finished, then holds the error it returned. Read it after
    // joining the thread.
    std::optional<boost::system::error_code> ended;
    // Must be joined before this object is destroyed, as destroying a joinable thread terminates
    // the process.
    std::thread runner;

    // The loop is spawned before the thread starts because a context without work returns from its
    // run at once. When the loop ends no work is left, so the thread finishes by itself.
    void start() {
        asio::co_spawn(
            context,
            corvane::acceptLoop(
                acceptor, [this] { return asio::any_io_executor(context.get_executor()); },
                [this](tcp::socket socket) {
                    accepted.push_back(std::move(socket));
                    // Closing here, on the loop's own thread, makes the next accept fail and so
                    // ends the loop after two connections.
                    if (accepted.size() == 2) acceptor.close();
                }),
            [this](std::exception_ptr, boost::system::error_code error) { ended = error; });
        runner = std::thread([this] { context.run(); });
    }
};

// Returns a connected descriptor that the caller must close, or -1 on failure. Releasing it from
// the socket keeps the connection open after the local context is gone.
int connectTo(const asio::ip::address& address, std::uint16_t port) {
    asio::io_context context;
    tcp::socket client(context);
    boost::system::error_code error;
    client.connect(tcp::endpoint(address, port), error);
    return error ? -1 : client.release();
}

TEST(Listener, PortZeroListensOnAFreePortForIPv4AndIPv6) {
    accepting server;
    // An empty text means success; otherwise the text gives the reason.
    ASSERT_EQ(corvane::openListener(server.acceptor, 0), "");
    // The system chose the port, so it has to be read back from the socket.
    const std::uint16_t port = server.acceptor.local_endpoint().port();
    EXPECT_NE(port, 0);
    asio::ip::v6_only v6only;
    boost::system::error_code error;
    // The form with an error argument is used because an IPv4 socket may not support this option,
    // and the value is looked at only for an IPv6 one.
    server.acceptor.get_option(v6only, error);
    const bool dualStack = server.acceptor.local_endpoint().protocol() == tcp::v6();
    if (dualStack) {
        EXPECT_FALSE(v6only.value());
    }

    server.start();
    const int first = connectTo(asio::ip::make_address("127.0.0.1"), port);
    EXPECT_GE(first, 0);
    // Without IPv6 the second connection also goes over IPv4, so the loop still receives the two
    // it waits for.
    const int second = connectTo(asio::ip::make_address(dualStack ? "::1" : "127.0.0.1"), port);
    EXPECT_GE(second, 0);
    // After the join, the sockets and the final error can be read without a lock.
    server.runner.join();
    // The loop handed both connections over, then ended with the failure of the closed socket.
    EXPECT_EQ(server.accepted.size(), 2u);
    ASSERT_TRUE(server.ended.has_value());
    EXPECT_TRUE(*server.ended);
    for (const auto& socket : server.accepted) {
        boost::system::error_code ignored;
        EXPECT_EQ(socket.remote_endpoint(ignored).address().is_loopback() ||
                      socket.remote_endpoint(ignored).address().to_v6().is_v4_mapped(),
                  true);
    }
    // The clients stay open until the addresses of their peers have been read.
    if (first >= 0) ::close(first);
    if (second >= 0) ::close(second);
}

TEST(Listener, PortInUseNamesTheStep) {
    asio::io_context context;
    tcp::acceptor holder(context);
    ASSERT_EQ(corvane::openListener(holder, 0), "");
    tcp::acceptor second(context);
    const std::string reason = corvane::openListener(second, holder.local_endpoint().port());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(reason.rfind("bind: ", 0), 0u) << reason;
    EXPECT_NE(reason.find("in use"), std::string::npos) << reason;
    // A failed attempt must not leave a half-prepared socket open in the acceptor.
    EXPECT_FALSE(second.is_open());
}

TEST(Listener, ConnectionOptions) {
    asio::io_context context;
    tcp::acceptor acceptor(context);
    ASSERT_EQ(corvane::openListener(acceptor, 0), "");
    tcp::socket client(context);
    // The system completes the connection from the listen backlog, so connecting before accepting
    // does not block this single thread.
    client.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()));
    tcp::socket served = acceptor.accept();
    corvane::setConnectionOptions(served);
    tcp::no_delay noDelay;
    asio::socket_base::keep_alive keepAlive;
    served.get_option(noDelay);
    served.get_option(keepAlive);
    EXPECT_TRUE(noDelay.value());
    EXPECT_TRUE(keepAlive.value());
    // These two are read with the system call itself: the idle time before the first probe and the
    // time between probes, both in seconds.
    for (int option : {TCP_KEEPIDLE, TCP_KEEPINTVL}) {
        int seconds = 0;
        socklen_t size = sizeof seconds;
        ASSERT_EQ(getsockopt(served.native_handle(), IPPROTO_TCP, option, &seconds, &size), 0);
        EXPECT_EQ(seconds, 15) << option;
    }
}

}  // namespace
