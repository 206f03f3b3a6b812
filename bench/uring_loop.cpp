// A prototype worker loop for plain keep-alive requests, on io_uring (multishot accept and
// receive into a provided-buffer ring, sends batched into one submission per loop turn) or on a
// plain edge-triggered epoll loop, both serving through the service's own simple request
// reader, router and hook handlers. bench/uring.sh runs it next to the service and nginx to
// show what fewer kernel crossings would save per request. One thread, in-memory states only;
// a request the simple reader does not take, a sealed or redirect body, or a handler that
// suspends closes the connection: this is a measuring tool, not a server.
#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hooks/init_webhooks.hpp"
#include "service/http/answer/answer_render.hpp"
#include "service/http/answer/http_date.hpp"
#include "service/http/answer/respond.hpp"
#include "service/http/exchange.hpp"
#include "service/http/request/request_head.hpp"
#include "service/http/request/simple_request.hpp"
#include "service/http/router.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;

// Takes the error number as an argument because the liburing calls return it negated instead of
// setting errno; their callers pass it with the sign turned, the socket calls pass errno.
[[noreturn]] void fail(const char* what, int error) {
    std::fprintf(stderr, "uring_loop: %s: %s\n", what, std::strerror(error));
    std::exit(1);
}

// The handler's coroutine runs on this context; a plain GET or POST in memory never suspends,
// so one poll finishes it.
struct handler_runner {
    asio::io_context io{1};
    // Without this guard a poll that runs out of work would stop the context, and later polls
    // would return without running a handler until a restart.
    asio::executor_work_guard<asio::io_context::executor_type> kept{io.get_executor()};

    // Starts the handler and polls once on the calling thread. False means the coroutine is still
    // suspended after that poll, and serveBytes then ends the connection.
    bool run(const webhook_handler& handler, answer_value& answer, request& req) {
        bool done = false;
        // An exception from the handler arrives here too; it is dropped and the request counts as
        // finished, with whatever the handler left in the answer.
        asio::co_spawn(io, handler(answer, req), [&done](std::exception_ptr) { done = true; });
        io.poll();
        return done;
    }
};

// Answers the whole simple requests at the start of `bytes` into `out`; returns the bytes used.
// `close` is set when the connection must end after what was appended.
std::size_t serveBytes(handler_runner& runner, std::string_view bytes, std::string& out,
                       bool& close) {
    // Shared by all calls and cleared before each request, which works because one thread serves
    // all connections and the answer is copied into `out` before the next request starts.
    static answer_value answer;
    std::size_t used = 0;
    while (used < bytes.size()) {
        simple_request simple;
        const simple_read got = readSimpleRequest(bytes.substr(used), requestHeadLimit, simple);
        // The rest stays uncounted for the caller to keep. With two whole requests of 80 bytes and
        // 30 bytes of a third, the function returns 160 and those 30 bytes are offered again once
        // more has arrived.
        if (got == simple_read::partial) break;
        if (got == simple_read::other) {
            close = true;
            break;
        }
        clearAnswer(answer);
        // Both body readers below share this view: the first call to either hands over the whole
        // body and empties it, and a later call gives an empty last piece.
        std::string_view bodyRest = simple.body;
        body_source source;
        source.ready = [&bodyRest] {
            body_chunk piece;
            piece.data = bodyRest;
            bodyRest = {};
            piece.end = true;
            return std::optional<body_chunk>(piece);
        };
        source.next = [&bodyRest]() -> asio::awaitable<body_chunk> {
            body_chunk piece;
            piece.data = bodyRest;
            bodyRest = {};
            piece.end = true;
            co_return piece;
        };
        // The decision is used by both branches below: a handler runs through the runner, and any
        // other kind of route is answered without one.
        const route_decision decision = dispatch(processRouter(), simple.method, simple.target);
        request req;
        req.method = simple.method;
        req.target = simple.target;
        req.rawQuery = decision.query;
        req.body = &source;
        req.ifNoneMatch = simple.ifNoneMatch;
        if (!req.ifNoneMatch.empty()) req.prefer = simple.prefer;
        if (decision.kind == route_kind::handler) {
            if (!runner.run(*decision.handler, answer, req)) {
                close = true;
                break;
            }
        } else {
            respondWithoutHandler(decision, req, false, answer);
        }
        // These answers need more than a text to append. Leaving before the head is appended keeps
        // `out` ending on a whole answer, so earlier pipelined answers can still be sent.
        if (answer.redirect || answer.wait.bank || (answer.sharedBody && answer.sharedBody->file)) {
            close = true;
            break;
        }
        if (!answer.written) startAnswer(answer, answer_head{});
        request_framing framing;
        framing.keepAlive = simple.keepAlive;
        // The same decision goes into the head and ends the loop below, so what the client is told
        // and what happens to the connection agree.
        const connection_header decided = connectionAfter(framing, answer);
        appendAnswerHead(out, answer.head, answerBodyLength(answer), decided, currentHttpDate(),
                         answer.tags);
        // A HEAD answer ends after its head, though the head was built with the length of the body
        // left out here.
        if (simple.method != "HEAD")
            out.append(answer.sharedBody ? std::string_view(answer.sharedBody->text)
                                         : std::string_view(answer.body));
        // Runs once the answer is copied into `out`, not once the socket has taken it. After this
        // point the answer's content is no longer needed.
        settleAnswer(answer, {});
        // Counted last, so a request given up on above is not part of the returned length.
        used += simple.length;
        if (decided == connection_header::close) {
            close = true;
            break;
        }
    }
    return used;
}

// The epoll loop asks for a non-blocking listener because it accepts until the call fails, which
// would otherwise block the whole thread. The io_uring loop leaves waiting to the kernel and
// passes false.
int listenOn(int port, bool nonBlocking) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) fail("socket", errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Loopback only, so the client has to run on the same machine.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind", errno);
    if (::listen(fd, 4096) != 0) fail("listen", errno);
    return fd;
}

// Turns off Nagle's algorithm, so a small answer is not held back until the peer acknowledges
// earlier data, which would distort the measured times.
void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// --- epoll: readiness, then one recv and one send per request ------------------------------

struct epoll_connection {
    int fd = -1;
    std::string input;    // bytes of a request not yet whole
    std::string pending;  // answers the socket did not take yet
};

// Serves until a fatal error exits the process. Input that is not yet a whole request and output
// the socket refused both stay in the connection between events.
void runEpoll(int port) {
    handler_runner runner;
    const int listener = listenOn(port, true);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    // The listener is level-triggered, unlike the connections, so clients still waiting in the
    // backlog are reported again by the next wait.
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::vector<std::unique_ptr<epoll_connection>> connections;
    std::array<epoll_event, 512> events;
    std::array<char, 4096> buffer;
    std::string out;
    // Closing the socket also takes it out of the epoll set, as no other descriptor refers to it.
    // The emptied slot is what the null check below looks for.
    const auto drop = [&](int fd) {
        ::close(fd);
        connections[static_cast<std::size_t>(fd)].reset();
    };
    for (;;) {
        const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), -1);
        if (ready < 0 && errno != EINTR) fail("epoll_wait", errno);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int accepted =
                        ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (accepted < 0) break;
                    noDelay(accepted);
                    // The vector is indexed by descriptor: accepting 9 when it has 8 slots grows
                    // it to 10. The numbers stay small because the kernel hands out the lowest
                    // free one.
                    if (connections.size() <= static_cast<std::size_t>(accepted))
                        connections.resize(static_cast<std::size_t>(accepted) + 1);
                    auto& slot = connections[static_cast<std::size_t>(accepted)];
                    slot = std::make_unique<epoll_connection>();
                    slot->fd = accepted;
                    epoll_event added{};
                    // EPOLLOUT is registered once and for good. Being edge-triggered it does not
                    // fire constantly, yet it wakes the loop when a full socket has room again, so
                    // no epoll_ctl is needed around a partial send.
                    added.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                    added.data.fd = accepted;
                    ::epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &added);
                }
                continue;
            }
            auto* c = connections[static_cast<std::size_t>(fd)].get();
            if (!c) continue;
            const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
            bool close = false;
            if (what & EPOLLIN) {
                // A short read drained the socket: edge-triggered, the next arrival signals.
                for (;;) {
                    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                        close = true;
                        break;
                    }
                    if (got < 0) break;
                    c->input.append(buffer.data(), static_cast<std::size_t>(got));
                    // With 5000 bytes waiting, the first recv fills all 4096 and the loop goes on;
                    // the second gets 904 and stops without an extra call just to see EAGAIN.
                    if (static_cast<std::size_t>(got) < buffer.size()) break;
                }
                out.clear();
                // serveBytes sets `close` but does not reset it, so an end of stream found above
                // still holds after requests already received are answered.
                const std::size_t used = serveBytes(runner, c->input, out, close);
                c->input.erase(0, used);
                c->pending.append(out);
            }
            // Outside the EPOLLIN branch, so an event that reports only room to write also sends
            // what was left over.
            if (!c->pending.empty()) {
                const ssize_t sent = ::send(fd, c->pending.data(), c->pending.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN) close = true;
                if (sent > 0) c->pending.erase(0, static_cast<std::size_t>(sent));
            }
            // Comes after the send, so an answer that ends its connection is offered to the socket
            // before the close.
            if (close || (what & (EPOLLERR | EPOLLHUP))) drop(fd);
        }
    }
}

// --- io_uring: multishot accept and receive, provided buffers, batched sends ---------------

constexpr unsigned ringEntries = 4096;
constexpr unsigned bufferCount = 2048;  // a power of two, as the ring needs
// The most one receive completion can carry; a longer request arrives in pieces that are joined in
// the connection's `input`. The whole pool takes 2048 * 4096 bytes, 8 MiB.
constexpr unsigned bufferSize = 4096;
constexpr int bufferGroup = 0;

// These values must fit in the two low bits of a tag, which leaves room for one more kind.
enum op_kind : std::uint64_t { op_accept = 0, op_recv = 1, op_send = 2 };

// Packs what a completion needs to find its way back. A receive on descriptor 7 gives 7 * 4 + 1 =
// 29, and run() gets back 29 >> 2 = 7 and 29 & 3 = 1.
std::uint64_t tagOf(op_kind kind, int fd) {
    return (static_cast<std::uint64_t>(fd) << 2) | kind;
}

struct uring_connection {
    int fd = -1;
    std::string input;    // bytes of a request not yet whole
    std::string sending;  // the answers of the send in flight
    std::string pending;  // answers made while a send is in flight
    // A multishot receive is armed. It stays set over many completions and is cleared by the one
    // that comes without IORING_CQE_F_MORE.
    bool receiving = false;
    bool inFlight = false;  // a send is in flight
    // Once set it is not cleared: later bytes are ignored, and settle() frees the connection when
    // nothing refers to it.
    bool closing = false;
    bool queued = false;  // in the list of connections with answers to send
};

struct uring_loop {
    io_uring ring{};
    io_uring_buf_ring* buffers = nullptr;
    std::unique_ptr<char[]> bufferSpace;
    unsigned mask = 0;
    unsigned returned = 0;  // buffers given back since the last advance
    // Indexed by descriptor. The connections live on the heap because `toSend` and sends in flight
    // point into them, and growing this vector must not move them.
    std::vector<std::unique_ptr<uring_connection>> connections;
    std::vector<uring_connection*> toSend;
    handler_runner runner;
    std::string out;

    // A full submission queue is handed to the kernel early to make room, so preparing a request
    // can cost a system call in the middle of a turn. If there is still no entry, the process
    // ends.
    io_uring_sqe* sqe() {
        io_uring_sqe* got = io_uring_get_sqe(&ring);
        if (got) return got;
        io_uring_submit(&ring);
        got = io_uring_get_sqe(&ring);
        if (!got) fail("io_uring_get_sqe", EBUSY);
        return got;
    }

    void setUp() {
        io_uring_params params{};
        // One thread makes all submissions, as SINGLE_ISSUER demands. DEFER_TASKRUN builds on that
        // and holds completion work back until this thread enters the kernel to wait, instead of
        // interrupting it while it serves.
        params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                       IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
        // 16384 completions, more than the usual twice the submission entries, because one
        // multishot request can produce many completions.
        params.cq_entries = ringEntries * 4;
        if (const int error = io_uring_queue_init_params(ringEntries, &ring, &params); error < 0)
            fail("io_uring_queue_init_params", -error);
        const std::size_t ringBytes = sizeof(io_uring_buf) * bufferCount;
        // mmap gives page-aligned memory, which registering a buffer ring requires.
        void* mapped =
            ::mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
        if (mapped == MAP_FAILED) fail("mmap", errno);
        buffers = static_cast<io_uring_buf_ring*>(mapped);
        io_uring_buf_reg registration{};
        registration.ring_addr = reinterpret_cast<std::uint64_t>(mapped);
        registration.ring_entries = bufferCount;
        registration.bgid = bufferGroup;
        if (const int error = io_uring_register_buf_ring(&ring, &registration, 0); error < 0)
            fail("io_uring_register_buf_ring", -error);
        io_uring_buf_ring_init(buffers);
        mask = io_uring_buf_ring_mask(bufferCount);
        bufferSpace = std::make_unique<char[]>(std::size_t{bufferCount} * bufferSize);
        // Buffer i starts at i * 4096, so id 3 is at byte 12288; giveBack() and onReceive() rely
        // on the same layout. The kernel sees none of the buffers until the advance below.
        for (unsigned i = 0; i < bufferCount; ++i)
            io_uring_buf_ring_add(buffers, bufferSpace.get() + std::size_t{i} * bufferSize,
                                  bufferSize, static_cast<unsigned short>(i), mask,
                                  static_cast<int>(i));
        io_uring_buf_ring_advance(buffers, bufferCount);
    }

    // Puts a buffer back without publishing it. `returned` is its offset behind the ring's current
    // tail, so several buffers in one turn take successive places and run() publishes them with
    // one advance. The caller must be finished with the bytes.
    void giveBack(unsigned id) {
        io_uring_buf_ring_add(buffers, bufferSpace.get() + std::size_t{id} * bufferSize, bufferSize,
                              static_cast<unsigned short>(id), mask, static_cast<int>(returned));
        ++returned;
    }

    void armAccept(int listener) {
        io_uring_sqe* s = sqe();
        io_uring_prep_multishot_accept(s, listener, nullptr, nullptr, SOCK_CLOEXEC);
        io_uring_sqe_set_data64(s, tagOf(op_accept, listener));
    }

    void armReceive(uring_connection& c) {
        io_uring_sqe* s = sqe();
        // No address or length is given: with IOSQE_BUFFER_SELECT the kernel picks a buffer from
        // the group when data arrives, so idle connections hold none.
        io_uring_prep_recv_multishot(s, c.fd, nullptr, 0, 0);
        s->flags |= IOSQE_BUFFER_SELECT;
        s->buf_group = bufferGroup;
        io_uring_sqe_set_data64(s, tagOf(op_recv, c.fd));
        c.receiving = true;
    }

    // Must not be called while a send is in flight, because the kernel reads straight from
    // `sending` until its completion. Answers made in the meantime therefore go to `pending`.
    void startSend(uring_connection& c) {
        c.sending.swap(c.pending);
        c.pending.clear();
        io_uring_sqe* s = sqe();
        io_uring_prep_send(s, c.fd, c.sending.data(), c.sending.size(), MSG_NOSIGNAL);
        io_uring_sqe_set_data64(s, tagOf(op_send, c.fd));
        c.inFlight = true;
    }

    // Ends the connection once nothing of it is in flight; a receive still armed is ended by
    // shutting the socket down, which completes it.
    void settle(uring_connection& c) {
        // A queued connection still has its pointer in `toSend`, and one in flight has its bytes
        // read by the kernel, so freeing either would leave a dangling pointer. run() and onSend()
        // call here again after clearing those flags.
        if (!c.closing || c.queued || c.inFlight) return;
        // The ended receive comes back through onReceive(), which clears `receiving` and settles
        // again. Closing only then keeps the descriptor from being reused while a completion
        // tagged with it is still to come.
        if (c.receiving) {
            ::shutdown(c.fd, SHUT_RDWR);
            return;
        }
        const int fd = c.fd;
        ::close(fd);
        connections[static_cast<std::size_t>(fd)].reset();
    }

    void onAccept(int res) {
        // A failed accept has no connection to set up; run() arms the accept again if the failure
        // ended it.
        if (res < 0) return;
        noDelay(res);
        if (connections.size() <= static_cast<std::size_t>(res))
            connections.resize(static_cast<std::size_t>(res) + 1);
        auto& slot = connections[static_cast<std::size_t>(res)];
        slot = std::make_unique<uring_connection>();
        slot->fd = res;
        armReceive(*slot);
    }

    void onReceive(uring_connection& c, const io_uring_cqe& cqe) {
        const bool more = cqe.flags & IORING_CQE_F_MORE;
        if (!more) c.receiving = false;
        // The buffer ring ran empty, which is no fault of the connection. Buffers given back this
        // turn are published before the next submit and wait, so a receive armed again here can
        // find some.
        if (cqe.res == -ENOBUFS) {
            if (!more && !c.closing) armReceive(c);
            return;
        }
        if (cqe.res <= 0) {
            c.closing = true;
            settle(c);
            return;
        }
        const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
        const std::string_view got(bufferSpace.get() + std::size_t{id} * bufferSize,
                                   static_cast<std::size_t>(cqe.res));
        // A closing connection serves nothing more, but its buffer must still go back below or the
        // pool would shrink.
        if (!c.closing) {
            out.clear();
            bool close = false;
            // The common case parses straight from the kernel's buffer and copies just an
            // unfinished rest: of 150 bytes holding a request of 100, the last 50 go into `input`.
            if (c.input.empty()) {
                const std::size_t used = serveBytes(runner, got, out, close);
                if (used < got.size()) c.input.assign(got.substr(used));
            } else {
                c.input.append(got);
                c.input.erase(0, serveBytes(runner, c.input, out, close));
            }
            if (!out.empty()) {
                c.pending.append(out);
                // The flag keeps a connection in the list at most once, however many receives it
                // completes in a turn.
                if (!c.queued) {
                    c.queued = true;
                    toSend.push_back(&c);
                }
            }
            if (close) c.closing = true;
        }
        // Must follow the parsing and copying above, since `got` points into this buffer.
        giveBack(id);
        if (!more && !c.closing) armReceive(c);
        settle(c);
    }

    void onSend(uring_connection& c, int res) {
        c.inFlight = false;
        if (res < 0) {
            c.closing = true;
        } else if (static_cast<std::size_t>(res) < c.sending.size()) {
            // After a short send the rest goes in front of newer answers, to keep the order of the
            // requests. If 600 of 1000 bytes were taken, the last 400 come first in `pending`;
            // this has to happen before `sending` is cleared.
            c.pending.insert(0, c.sending, static_cast<std::size_t>(res));
            if (!c.queued) {
                c.queued = true;
                toSend.push_back(&c);
            }
        }
        c.sending.clear();
        settle(c);
    }

    // Each turn submits what the previous one prepared and waits for at least one completion in
    // the same call, then handles all completions, publishes returned buffers and prepares the
    // sends. The loop ends only through fail().
    void run(int port) {
        setUp();
        const int listener = listenOn(port, false);
        armAccept(listener);
        for (;;) {
            const int waited = io_uring_submit_and_wait(&ring, 1);
            if (waited < 0 && waited != -EINTR) fail("io_uring_submit_and_wait", -waited);
            unsigned head;
            unsigned seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(&ring, head, cqe) {
                ++seen;
                const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
                const int fd = static_cast<int>(tag >> 2);
                switch (static_cast<op_kind>(tag & 3)) {
                    case op_accept:
                        onAccept(cqe->res);
                        // Without this flag the multishot accept has ended, and no new connection
                        // would be taken until it is armed again.
                        if (!(cqe->flags & IORING_CQE_F_MORE)) armAccept(listener);
                        break;
                    case op_recv:
                        if (auto* c = connections[static_cast<std::size_t>(fd)].get())
                            onReceive(*c, *cqe);
                        break;
                    case op_send:
                        if (auto* c = connections[static_cast<std::size_t>(fd)].get())
                            onSend(*c, cqe->res);
                        break;
                }
            }
            // Frees the completion entries for the kernel; it has to come after the loop, which
            // reads them in place.
            io_uring_cq_advance(&ring, seen);
            if (returned != 0) {
                io_uring_buf_ring_advance(buffers, static_cast<int>(returned));
                returned = 0;
            }
            // Sends start after all completions are handled, so answers from several receives of
            // one connection share a send.
            for (uring_connection* c : toSend) {
                // Cleared first, as settle() does nothing for a queued connection. settle() may
                // free `*c`, so it is not touched afterwards.
                c->queued = false;
                if (!c->inFlight && !c->pending.empty()) startSend(*c);
                settle(*c);
            }
            toSend.clear();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Wrong usage returns 2, while a failing system call exits with 1 through fail(). All three
    // arguments are required.
    if (argc != 4) {
        std::fprintf(stderr, "usage: uring_loop epoll|uring PORT DEFINITIONS\n");
        return 2;
    }
    const std::string_view loop = argv[1];
    const int port = std::atoi(argv[2]);
    const auto banks = initWebhooks(argv[3]);
    if (loop == "epoll") {
        runEpoll(port);
    } else if (loop == "uring") {
        auto ring = std::make_unique<uring_loop>();
        ring->run(port);
    } else {
        std::fprintf(stderr, "uring_loop: unknown loop '%s'\n", argv[1]);
        return 2;
    }
}
