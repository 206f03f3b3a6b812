// Many long polls held on one hook and answered by one POST: the time from the POST's answer to
// the last waiter's answer, and the server's memory per waiter. Run by bench/load.sh.
//
// long_poll_bench PORT METRICS_PORT PATH_AND_QUERY POST_TARGET SERVER_PID WAITERS ROUNDS THREADS
//
// PORT and METRICS_PORT may each be a comma-separated list, one port per instance of a service
// that shares its hooks: the waiters are spread over them in turn, their gauges summed, and the
// POST goes to the first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Connects over IPv4 loopback only, so the service must run on the same machine. Gives -1 on
// failure, with no descriptor left open.
int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    // Without this, a small request could be held back while earlier bytes await their
    // acknowledgement, which would add to the measured times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed connection fail the send, where SIGPIPE would end the
        // benchmark.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one whole answer (head and Content-Length body) from a blocking socket.
std::string readAnswer(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            // An answer without the field counts as having no body, so it is whole once its head
            // has arrived.
            std::size_t length = 0;
            const std::size_t field = got.find("Content-Length: ");
            if (field != std::string::npos && field < end)
                length = std::stoul(got.substr(field + 16));
            // The 4 is the blank line's two CRLFs: with the head's end found at 80 and a length of
            // 3, the answer is whole at 87 bytes.
            if (got.size() >= end + 4 + length) return got;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// Opens a connection of its own for each request, so the waiters' connections carry only held
// polls. Any failure gives an empty text, in which field and gauge then find nothing.
std::string exchange(int port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    std::string answer = sendAll(fd, request) ? readAnswer(fd) : std::string();
    close(fd);
    return answer;
}

// The leading line break ties the match to the start of a header line, and the name must match in
// case. The 4 covers that CRLF plus the colon and space: for ETag the value starts 8 characters
// after the match. Empty when the header is absent.
std::string field(const std::string& answer, const std::string& name) {
    const std::size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 4;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

std::vector<int> portList(const std::string& text) {
    std::vector<int> ports;
    // Runs while from is at most the size, so that the last port is read too: for "81,82" from
    // goes 0, 3, 6 and stops past the size of 5.
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        ports.push_back(std::atoi(text.substr(from, comma - from).c_str()));
        from = comma + 1;
    }
    return ports;
}

long long gauge(int metricsPort, const std::string& name) {
    const std::string text = exchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n");
    // The line feed before the name and the space after it keep out comment lines, longer names
    // and samples with labels.
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 2);
}

// Reads the resident set from the process's status file under /proc, in the kernel's unit of 1024
// bytes; 0 when there is no such process.
long residentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Rounds to the nearest rank between the first and last value: 100 values at 0.99 give 98.01 +
// 0.5, cut to index 98, the second largest.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// One thread's share of the waiters: it sends their held requests, then reads every answer
// with epoll and notes when each one was complete.
struct share {
    std::vector<int> fds;
    // Parallel to fds; a zero time marks a waiter that is not yet answered in this round.
    std::vector<clock_type::time_point> done;
    int epoll = -1;
    // Set by the reader thread and read by main after the join.
    bool failed = false;
};

void awaitAnswers(share& mine) {
    // Bytes gathered for each waiter, since an answer may come in pieces over several wake-ups.
    std::vector<std::string> got(mine.fds.size());
    std::size_t left = mine.fds.size();
    std::vector<epoll_event> events(256);
    char buffer[4096];
    while (left > 0) {
        // The minute starts again at each wake-up, so it limits the silence between answers and
        // not the whole round.
        const int n = epoll_wait(mine.epoll, events.data(), static_cast<int>(events.size()), 60000);
        if (n <= 0) {
            mine.failed = true;
            return;
        }
        for (int e = 0; e < n; ++e) {
            // The position in fds, stored in the event when main registered the descriptor.
            const auto index = static_cast<std::size_t>(events[e].data.u32);
            // Takes all that has arrived; MSG_DONTWAIT ends the loop when nothing is left, so one
            // waiter cannot hold up the others.
            for (;;) {
                const ssize_t r = recv(mine.fds[index], buffer, sizeof buffer, MSG_DONTWAIT);
                if (r <= 0) break;
                got[index].append(buffer, static_cast<std::size_t>(r));
            }
            const std::string& text = got[index];
            const std::size_t end = text.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            // The leading 0 lets a missing field read as 0, where stoul would throw on an empty
            // text; "3" becomes "03", still 3.
            const std::size_t length = std::stoul("0" + field(text, "Content-Length"));
            if (text.size() < end + 4 + length) continue;
            // Counts a waiter only once, so left reaches zero exactly when each has its time.
            if (mine.done[index] == clock_type::time_point{}) {
                mine.done[index] = clock_type::now();
                got[index].clear();
                --left;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: %s PORT METRICS_PORT TARGET POST_TARGET PID WAITERS ROUNDS THREADS\n",
                     argv[0]);
        return 2;
    }
    const std::vector<int> ports = portList(argv[1]), metricsPorts = portList(argv[2]);
    if (ports.empty() || metricsPorts.empty()) return 2;
    // The ETag request and the POST both go here, even when the waiters are spread over several
    // instances.
    const int port = ports.front();
    const auto gaugeSum = [&metricsPorts](const std::string& name) {
        long long sum = 0;
        for (const int metricsPort : metricsPorts) sum += gauge(metricsPort, name);
        return sum;
    };
    const std::string target = argv[3], postTarget = argv[4];
    const int pid = std::atoi(argv[5]);
    const int waiters = std::atoi(argv[6]), rounds = std::atoi(argv[7]);
    // At least one, as it is the divisor that deals out the waiters.
    const int threadCount = std::max(1, std::atoi(argv[8]));
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Each waiter takes a descriptor, so the soft limit is raised as far as the hard one allows.
    // If that is still too low, connecting fails below.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    // Taken before the first waiter connects; the later memory figures are compared with it.
    const long baseKiB = residentKiB(pid);
    std::vector<share> shares(static_cast<std::size_t>(threadCount));
    for (int i = 0; i < waiters; ++i) {
        // Waiters are dealt out in turn to threads and, separately, to ports: with 2 threads and 3
        // ports, waiter 4 goes to thread 0 and port 1.
        share& mine = shares[static_cast<std::size_t>(i % threadCount)];
        const int fd = connectTo(ports[static_cast<std::size_t>(i) % ports.size()]);
        if (fd < 0) {
            std::fprintf(stderr, "connect failed after %d connections\n", i);
            return 1;
        }
        mine.fds.push_back(fd);
    }
    for (share& mine : shares) {
        mine.epoll = epoll_create1(0);
        for (std::size_t i = 0; i < mine.fds.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<std::uint32_t>(i);
            // Registered once for all rounds, as the connections stay open from one round to the
            // next.
            epoll_ctl(mine.epoll, EPOLL_CTL_ADD, mine.fds[i], &event);
        }
    }
    // Let the connections settle, then the memory with them open and idle.
    while (gaugeSum("corvane_open_connections") < waiters)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long idleKiB = residentKiB(pid);

    std::vector<double> lastMs, allMs, postMs;
    long heldKiB = 0;
    const std::string post =
        "POST " + postTarget + " HTTP/1.1\r\nHost: b\r\nContent-Length: 3\r\n\r\n[1]";
    for (int round = 0; round < rounds; ++round) {
        // Fetched anew each round, after the POST that ended the round before, so that the waiters
        // name the current state and are held.
        const std::string tag =
            field(exchange(port, "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n"), "ETag");
        // The wait of 300 seconds is longer than the 120 allowed for arming plus the 60 a reader
        // stays without an event, so a poll that runs out is not taken for one the POST answered.
        const std::string held = "GET " + target + " HTTP/1.1\r\nHost: b\r\nIf-None-Match: " + tag +
                                 "\r\nPrefer: wait=300\r\n\r\n";
        for (share& mine : shares) {
            // Clears the last round's times; awaitAnswers would otherwise take these waiters as
            // already counted.
            mine.done.assign(mine.fds.size(), clock_type::time_point{});
            for (const int fd : mine.fds)
                if (!sendAll(fd, held)) return 1;
        }
        const auto armDeadline = clock_type::now() + std::chrono::seconds(120);
        // The POST must not go out before every waiter is held, or late ones would be left out of
        // what it answers.
        while (gaugeSum("corvane_waiting_long_polls") < waiters) {
            if (clock_type::now() > armDeadline) {
                std::fprintf(stderr, "only %lld of %d waiters held\n",
                             gaugeSum("corvane_waiting_long_polls"), waiters);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Only the first round is measured, so growth over later rounds stays out of the figure.
        if (round == 0) heldKiB = residentKiB(pid);
        std::vector<std::thread> readers;
        // Started before the POST, so that answers are timed as they arrive and not after the POST
        // has returned.
        for (share& mine : shares) readers.emplace_back(awaitAnswers, std::ref(mine));
        const auto before = clock_type::now();
        const std::string answer = exchange(port, post);
        // Zero point for the waiters' times. The POST's own time, from before to here, includes
        // opening its connection.
        const auto posted = clock_type::now();
        if (answer.rfind("HTTP/1.1 200", 0) != 0) return 1;
        // The readers write done and failed without a lock, so main reads them only after the
        // join.
        for (std::thread& reader : readers) reader.join();
        clock_type::time_point last{};
        for (const share& mine : shares) {
            if (mine.failed) {
                std::fprintf(stderr, "a waiter was not answered\n");
                return 1;
            }
            for (const auto when : mine.done) {
                last = std::max(last, when);
                // Negative for a waiter whose answer was whole before the POST's own answer had
                // been read: 0.2 ms earlier gives -0.2.
                allMs.push_back(std::chrono::duration<double, std::milli>(when - posted).count());
            }
        }
        postMs.push_back(std::chrono::duration<double, std::milli>(posted - before).count());
        lastMs.push_back(std::chrono::duration<double, std::milli>(last - posted).count());
    }
    std::printf("waiters=%d rounds=%d\n", waiters, rounds);
    std::printf("post_answer_ms_p50=%.2f\npost_answer_ms_p99=%.2f\n", percentile(postMs, 0.5),
                percentile(postMs, 0.99));
    std::printf("last_waiter_ms_p50=%.2f\nlast_waiter_ms_p99=%.2f\n", percentile(lastMs, 0.5),
                percentile(lastMs, 0.99));
    std::printf("each_waiter_ms_p50=%.2f\neach_waiter_ms_p99=%.2f\n", percentile(allMs, 0.5),
                percentile(allMs, 0.99));
    std::printf("base_kib=%ld\nidle_connections_kib=%ld\nheld_kib=%ld\n", baseKiB, idleKiB,
                heldKiB);
    // KiB become bytes before the division: 30,000 KiB more over 10,000 waiters is 3072 bytes
    // each.
    std::printf(
        "bytes_per_idle_connection=%ld\nbytes_per_waiter=%ld\nbytes_per_waiter_over_idle=%ld\n",
        (idleKiB - baseKiB) * 1024 / waiters, (heldKiB - baseKiB) * 1024 / waiters,
        (heldKiB - idleKiB) * 1024 / waiters);
    for (share& mine : shares)
        for (const int fd : mine.fds) close(fd);
    return 0;
}
