// The second listener, opened only when METRICS_PORT is set: GET /metrics and GET /healthz.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "service/states/record/state_record.hpp"

namespace corvane {

// Its own loop on its own thread, so a scrape never waits for a busy worker and never holds
// one up. Stopped and joined when destroyed.
struct metrics_listener {
    boost::asio::io_context context{1};
    boost::asio::ip::tcp::acceptor acceptor{context};
    const state_record* record = nullptr;  // null: states in memory only
    std::thread thread;

    metrics_listener() = default;
    ~metrics_listener();
    metrics_listener(const metrics_listener&) = delete;
    metrics_listener& operator=(const metrics_listener&) = delete;
};

// Opens the port (as the service port is opened: every local address) and starts serving.
// Returns the reason of a failure, or an empty text.
std::string startMetricsListener(metrics_listener& listener, std::string_view portText,
                                 const state_record* record);

// Set by the server while its workers accept connections; /healthz answers 503 otherwise.
void markServing(bool serving);

// With states in etcd, at start-up: whether etcd answered lately, which /healthz asks too.
void checkStatesReachable(std::function<bool()> reachable);

// What /healthz answers: 200 while serving and, with a state record, while it takes changes
// (with states in etcd, while etcd answers).
bool serviceHealthy(const state_record* record);

// The answer to one request on the metrics port: status, content type, body and, for a 405,
// the methods its Allow field names.
struct metrics_answer {
    unsigned status = 200;
    std::string_view contentType;
    std::string body;
    std::string_view allow;
};
metrics_answer answerMetricsRequest(std::string_view method, std::string_view target,
                                    const state_record* record);

}  // namespace corvane
