// A small HTTP/1.1 server for scrapes and health probes; it knows nothing of hooks or keys.
#include "service/http/metrics_listener.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "metrics/metrics.hpp"
#include "metrics/metrics_text.hpp"
#include "service/http/connection/listener.hpp"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

namespace corvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Failures come back as the first element of a tuple instead of being thrown out of the coroutine.
constexpr auto asValues = asio::as_tuple(asio::use_awaitable);
// A scraper or probe that sends nothing for this long is let go.
constexpr std::chrono::seconds idleLimit{60};

// Written through markServing and read by the listener's thread, hence atomic.
std::atomic<bool> servingNow{false};

double startTimeSeconds() {
    // Fixed by the first call and the same ever after; startMetricsListener makes that call so the
    // value is not the time of the first scrape.
    static const double start =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return start;
}

asio::awaitable<void> serveScrapes(tcp::socket socket, const state_record* record) {
    beast::tcp_stream stream(std::move(socket));
    // Lives across the rounds of the loop: a read may take in the beginning of the next request,
    // and those bytes must be there for the next parser.
    beast::flat_buffer input(16 * 1024);
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(8 * 1024);
        // No request served here needs a body; one that announces a body makes the read fail,
        // which closes the connection.
        parser.body_limit(0);
        // One deadline for the whole read, including the wait for the next request on a kept
        // connection. A header that trickles in for more than 60 seconds is cut off too.
        stream.expires_after(idleLimit);
        auto [readError, unused] = co_await http::async_read(stream, input, parser, asValues);
        if (readError) co_return;
        const auto& request = parser.get();
        const auto method = request.method_string();
        const auto target = request.target();
        metrics_answer answer = answerMetricsRequest({method.data(), method.size()},
                                                     {target.data(), target.size()}, record);
        http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                   request.version()};
        if (!answer.contentType.empty())
            response.set(http::field::content_type,
                         beast::string_view(answer.contentType.data(), answer.contentType.size()));
        if (!answer.allow.empty())
            response.set(http::field::allow,
                         beast::string_view(answer.allow.data(), answer.allow.size()));
        response.set(http::field::cache_control, "no-store");
        response.body() = std::move(answer.body);
        // Sets Content-Length from the body, so it has to come before a HEAD answer's body is
        // cleared. HEAD /healthz with "ok\n" thus announces 3 bytes, as GET would, and sends none.
        response.prepare_payload();
        if (request.method() == http::verb::head) response.body().clear();
        response.keep_alive(request.keep_alive());
        stream.expires_after(idleLimit);
        http::response_serializer<http::string_body> serializer(response);
        // Makes the serializer stop after the header, which is all that a HEAD answer sends.
        if (request.method() == http::verb::head) serializer.split(true);
        boost::system::error_code writeError;
        if (request.method() == http::verb::head) {
            std::tie(writeError, unused) =
                co_await http::async_write_header(stream, serializer, asValues);
        } else {
            std::tie(writeError, unused) = co_await http::async_write(stream, serializer, asValues);
        }
        if (writeError || !response.keep_alive()) co_return;
    }
}

}  // namespace

// The thread runs on this object's context, so it must have ended before the members go. A
// listener that never started has no thread to join.
metrics_listener::~metrics_listener() {
    context.stop();
    if (thread.joinable()) thread.join();
}

void markServing(bool serving) {
    servingNow.store(serving, std::memory_order_release);
}

// Set once at start-up, before the listener starts; read-only afterwards.
std::function<bool()>& statesReachable() {
    static std::function<bool()> reachable;
    return reachable;
}

void checkStatesReachable(std::function<bool()> reachable) {
    statesReachable() = std::move(reachable);
}

// The checks run in order and stop at the first failure, so the reachability function is not
// called while the service is not serving. An unset function counts as reachable, and a null
// record as accepting.
bool serviceHealthy(const state_record* record) {
    if (!servingNow.load(std::memory_order_acquire)) return false;
    if (statesReachable() && !statesReachable()()) return false;
    return record == nullptr || stateRecordAccepts(*record);
}

metrics_answer answerMetricsRequest(std::string_view method, std::string_view target,
                                    const state_record* record) {
    constexpr std::string_view plain = "text/plain; charset=utf-8";
    // Without a "?" find gives npos and substr keeps the whole target; "/metrics?x=1" is cut to
    // "/metrics".
    const std::string_view path = target.substr(0, target.find('?'));
    const bool known = path == "/metrics" || path == "/healthz";
    // The path is judged before the method: POST to an unknown path gets 404, while POST to
    // /healthz gets 405 with the allowed methods.
    if (!known) return {404, plain, "404 page not found\n", {}};
    if (method != "GET" && method != "HEAD")
        return {405, plain, "405 method not allowed\n", "GET, HEAD"};
    if (path == "/healthz") {
        if (serviceHealthy(record)) return {200, plain, "ok\n", {}};
        if (!servingNow.load()) return {503, plain, "not serving\n", {}};
        // Without a record, once the serving flag is ruled out, the reachability check is the one
        // left that can have failed.
        if (record == nullptr) return {503, plain, "etcd does not answer\n", {}};
        return {503, plain, "state record refuses changes\n", {}};
    }
    metrics_answer answer{200, metrics::textType, {}, {}};
    // A scrape is answered with 200 even while the service is unhealthy; health is passed on as a
    // value and does not choose the status.
    metrics::appendMetricsText(answer.body, metrics::sum(),
                               {startTimeSeconds(), CORVANE_VERSION, serviceHealthy(record)});
    return answer;
}

// Port and socket failures are returned before a coroutine or thread exists, so the caller can
// simply report them. After success the thread and the accept loop hold references to the
// listener, which must stay where it is, and the record must outlive the serving.
std::string startMetricsListener(metrics_listener& listener, std::string_view portText,
                                 const state_record* record) {
    startTimeSeconds();
    const auto port = parseListenPort(portText);
    if (!port) return "not a port number or TCP service name";
    if (std::string reason = openListener(listener.acceptor, *port); !reason.empty()) return reason;
    listener.record = record;
    const asio::any_io_executor executor = listener.context.get_executor();
    asio::co_spawn(listener.context,
                   acceptLoop(
                       listener.acceptor, [executor] { return executor; },
                       [record](tcp::socket socket) {
                           // Connections share the accept loop's executor and its single thread:
                           // they take turns at each co_await, and a slow health check holds up
                           // all of them.
                           const auto where = socket.get_executor();
                           asio::co_spawn(where, serveScrapes(std::move(socket), record),
                                          asio::detached);
                       }),
                   asio::detached);
    // Started last, because run returns at once when the context has no work; the accept loop
    // spawned above is that work.
    listener.thread = std::thread([&listener] { listener.context.run(); });
    return {};
}

}  // namespace corvane
