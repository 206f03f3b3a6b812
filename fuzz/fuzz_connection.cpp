// Fuzz target: arbitrary bytes sent to the connection code as a client would, over a socket pair,
// in pieces of a size the input chooses, with a small send buffer so long answers go out in parts.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/broken_pipe.hpp"
#include "base/log.hpp"
#include "fuzz/fuzz_check.hpp"
#include "service/hooks/routes.hpp"
#include "service/http/connection/connection.hpp"
#include "service/states/switch_bank.hpp"
#include "webhooks/webhook.hpp"

namespace {

namespace asio = boost::asio;
using corvane::fuzzing::require;

// The hooks the requests can reach, among them a catch-all and one whose answer is long.
struct service_hooks {
    std::vector<std::shared_ptr<corvane::switch_bank>> banks;

    service_hooks() {
        // As the server's main does: a client that went away fails a send, never the process.
        corvane::ignoreBrokenPipe();
        // Log lines of rejected keys and bad bodies would drown the fuzzer's output.
        corvane::setLogDescriptorForTesting(open("/dev/null", O_WRONLY | O_CLOEXEC));
        add("lights", "lights", "k", 4, {0, 2});
        add("tree", "tree/", "t", 3, {1});
        add("big", "big", "b", 6000, {});
        add("rest", "", "r", 1, {0});
    }
    void add(std::string name, std::string path, std::string key, std::int64_t switches,
             std::vector<std::int64_t> momentary) {
        corvane::webhook hook;
        hook.Name = std::move(name);
        hook.Path = std::move(path);
        hook.SecretKey = std::move(key);
        hook.NumSwitches = switches;
        hook.MomentarySwitches = std::move(momentary);
        banks.push_back(corvane::registerWebhookRoute(hook));
    }
    void reset() {
        for (auto& bank : banks) {
            const std::vector<std::optional<std::int64_t>> zeros(bank->size(), 0);
            bank->store(zeros);
        }
    }
};

// One step of the client: sends the next piece, reads what came back. False when it did nothing.
struct client_side {
    int fd = -1;
    std::string_view input;
    std::size_t piece = 1;
    std::size_t sent = 0;
    bool sendingDone = false;
    bool closed = false;
    std::string received;

    bool step() {
        bool progress = false;
        if (!sendingDone) {
            const std::size_t size = std::min(piece, input.size() - sent);
            const ssize_t n = ::send(fd, input.data() + sent, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                progress = true;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                sendingDone = true;  // the server closed its end
            }
            if (sent == input.size()) sendingDone = true;
            if (sendingDone) shutdown(fd, SHUT_WR);
        }
        char block[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
            if (n > 0) {
                received.append(block, static_cast<std::size_t>(n));
                progress = true;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                progress = progress || !closed;
                closed = true;
            }
            break;
        }
        return progress;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static service_hooks service;
    if (size < 1) return 0;
    service.reset();
    int ends[2];
    require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair opens");
    const int small = 4096;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    client_side client;
    client.fd = ends[1];
    // The first byte sets the size of the client's writes; the rest is what it sends.
    client.piece = data[0] == 0xFF ? size : 1 + data[0] % 97;
    client.input = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);

    asio::io_context io(1);
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v6(), ends[0]);
    bool served = false;
    asio::co_spawn(io, corvane::serveConnection(std::move(socket)),
                   [&served](std::exception_ptr thrown) {
                       require(!thrown, "serving a connection never throws");
                       served = true;
                   });
    // One thread plays both sides: the server runs whatever is ready, then the client moves.
    // When neither can move, the server waits for what the client already sent.
    while (!served || !client.closed) {
        const std::size_t ran = io.poll();
        io.restart();
        const bool moved = client.step();
        if (ran == 0 && !moved && !served) {
            io.run_one();
            io.restart();
        }
        if (served && !moved && ran == 0 && !client.closed) break;
    }
    close(ends[1]);

    const std::string_view answers = client.received;
    require(answers.empty() || answers.starts_with("HTTP/1.1 ") || answers.starts_with("HTTP/1.0 "),
            "whatever comes back begins with a status line");
    return 0;
}
