// A tiny HTTP client on raw sockets, so tests see and send exact bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

// "GET <target> HTTP/1.1" with a Host header.
std::string getRequest(std::string_view target);
// "POST <target> HTTP/1.1" with a Host header, a Content-Length and the body.
std::string postRequest(std::string_view target, std::string_view body);

// One answer as it came off the wire.
struct http_answer {
    std::string raw;  // head and body, byte for byte
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // How many headers carry that name.
    std::size_t headerCount(std::string_view name) const;
    // The raw bytes with the Date header line taken out.
    std::string rawWithoutDate() const;
};

// One client connection to 127.0.0.1; reads give up after 30 s so a broken server cannot hang
// a test.
struct http_client {
    int fd = -1;
    std::string pending;  // bytes read past the last answer

    explicit http_client(int port);
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    bool connected() const { return fd >= 0; }
    // Sends all bytes; false when the connection failed.
    bool send(std::string_view bytes);
    // Reads one answer (an interim 1xx answer counts as one). Without Content-Length the body
    // runs to the end of the stream; an answer to HEAD has none. Empty when the stream ended or
    // failed before a whole answer.
    std::optional<http_answer> readAnswer(bool answersHead = false);
    // True when the server closed the connection (end of stream or reset) before sending more.
    bool closedByServer();
    // Closes so that the server sees a reset rather than an orderly end.
    void reset();
    // Stops sending; the server sees the end of the stream and can still answer.
    void shutdownSending();
};

// Sends the request on a new connection and reads one answer.
std::optional<http_answer> roundTrip(int port, std::string_view request, bool answersHead = false);

struct running_server;

// The server's log once every line of what it answered before is in it. Lines are written
// after the answers that cause them, so an empty log read right after a request proves little;
// this one asks for the hook's path without a key and waits for that line, which comes after
// them, then leaves it out. Empty when nothing else was logged; nullopt if the line never came.
std::optional<std::string> settledLog(const running_server& server, std::string_view hookPath,
                                      std::string_view hookName);

}  // namespace corvane::testing
