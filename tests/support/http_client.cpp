// Raw-socket HTTP client for end-to-end tests.
#include "tests/support/http_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>

#include "tests/support/process.hpp"

namespace corvane::testing {

// Builds raw requests, sends them over a socket and splits the bytes that come back into answers.
// At the centre is readAnswer, which gathers bytes in pending, has parseHead fill in status and
// headers, and cuts one answer off the front. What is left over stays in pending for the next
// call, and closedByServer looks there too. For a single exchange roundTrip makes a client of its
// own, and settledLog uses it to provoke a log line it can wait for.
std::string getRequest(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

std::string postRequest(std::string_view target, std::string_view body) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // The sizes are compared first because strncasecmp would take a shorter prefix for a match,
    // and the views need not end in a null byte.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Parses status line and headers of a head that ends in CRLF CRLF.
bool parseHead(std::string_view head, http_answer& answer) {
    // The searches for a line end rely on the caller passing the head with its closing blank line,
    // so one is found each time.
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // Twelve characters is the length of "HTTP/1.1 200", whose status digits stand at positions 9
    // to 11.
    if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12) return false;
    answer.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
        lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        head.remove_prefix(lineEnd + 2);
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(trimmed(line.substr(colon + 1))));
    }
    return true;
}

}  // namespace

std::optional<std::string> http_answer::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return std::nullopt;
}

std::size_t http_answer::headerCount(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& entry : headers) count += sameName(entry.first, name) ? 1 : 0;
    return count;
}

std::string http_answer::rawWithoutDate() const {
    std::string out;
    std::string_view rest = raw;
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        // The line end stays with its line, so kept lines come out byte for byte. A last piece
        // without one is taken whole, which lets the loop finish.
        const std::string_view line =
            rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
        if (!sameName(line.substr(0, 5), "Date:")) out.append(line);
        rest.remove_prefix(line.size());
    }
    return out;
}

http_client::http_client(int port) : fd(connectLoopback(port)) {
    // A failed connection leaves fd negative instead of throwing; callers find out through
    // connected().
    if (fd < 0) return;
    timeval patience{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
}

http_client::~http_client() {
    if (fd >= 0) close(fd);
}

bool http_client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<http_answer> http_client::readAnswer(bool answersHead) {
    auto fill = [this] {
        char block[16384];
        for (;;) {
            const ssize_t got = recv(fd, block, sizeof block, 0);
            if (got < 0 && errno == EINTR) continue;
            // End of stream, an error and the 30-second timeout all count as no more bytes.
            if (got <= 0) return false;
            pending.append(block, static_cast<std::size_t>(got));
            return true;
        }
    };
    std::size_t headEnd;
    // The whole answer may already be in pending from an earlier read, and then nothing is
    // received here.
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    http_answer answer;
    if (!parseHead(std::string_view(pending).substr(0, headEnd + 4), answer)) return std::nullopt;
    std::size_t total = headEnd + 4;
    const auto length = answer.header("Content-Length");
    // These answers end with their head even when they carry a Content-Length, as a 304 may;
    // waiting for that many bytes would run into the timeout.
    const bool bodiless =
        answersHead || answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
    if (!bodiless && length) {
        // A head of 100 bytes with Content-Length 5 makes a total of 105; bytes beyond that belong
        // to the next answer.
        total += std::strtoull(length->c_str(), nullptr, 10);
        while (pending.size() < total)
            if (!fill()) return std::nullopt;
    } else if (!bodiless) {
        while (fill()) {
        }
        total = pending.size();
    }
    answer.raw = pending.substr(0, total);
    answer.body = answer.raw.substr(headEnd + 4);
    pending.erase(0, total);
    return answer;
}

bool http_client::closedByServer() {
    // Unread bytes mean the server did send more.
    if (!pending.empty()) return false;
    char block[4096];
    for (;;) {
        const ssize_t got = recv(fd, block, sizeof block, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
        // Keep what arrived, so that readAnswer can still return it.
        if (got > 0) pending.append(block, static_cast<std::size_t>(got));
        return false;
    }
}

void http_client::reset() {
    // Lingering for zero seconds makes close drop unsent data and send a reset.
    linger abrupt{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    close(fd);
    // The destructor must not close this number again, since another thread's socket may have it
    // by then.
    fd = -1;
}

void http_client::shutdownSending() {
    shutdown(fd, SHUT_WR);
}

std::optional<http_answer> roundTrip(int port, std::string_view request, bool answersHead) {
    http_client client(port);
    if (!client.connected() || !client.send(request)) return std::nullopt;
    return client.readAnswer(answersHead);
}

std::optional<std::string> settledLog(const running_server& server, std::string_view hookPath,
                                      std::string_view hookName) {
    const std::string marker = "No key found for webhook: " + std::string(hookName) + "\n";
    // Counted before the request, so a marker from an earlier call cannot satisfy the wait.
    const std::size_t before = occurrences(server.log(), marker);
    if (!roundTrip(server.port, getRequest(hookPath))) return std::nullopt;
    if (!server.waitForLog(marker, before + 1, std::chrono::seconds(30))) return std::nullopt;
    std::string log = server.log();
    // The marker is the newest of its kind: take out the line that ends with it.
    const std::size_t end = log.rfind(marker) + marker.size();
    // Searching back from the marker finds the end of the previous line, so the date header goes
    // too; if there is none, the line is the log's first and is erased from 0.
    const std::size_t start = log.rfind('\n', end - marker.size());
    log.erase(start == std::string::npos ? 0 : start + 1,
              end - (start == std::string::npos ? 0 : start + 1));
    return log;
}

}  // namespace corvane::testing
