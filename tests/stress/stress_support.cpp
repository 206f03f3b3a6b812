// Helpers of the stress and fault tests: strict body parsing, /proc readings, raw sockets.
#include "tests/stress/stress_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace corvane::testing {

// Strips the opening bracket and the closing bracket with its newline, then takes the entries one
// comma at a time. "[]\n" is valid and gives an empty vector, which callers must tell apart from
// no value at all.
std::optional<std::vector<std::int64_t>> parseStateBody(std::string_view body) {
    // Three bytes is the length of "[]\n". Testing the size first keeps front() off an empty view
    // and the subtraction below from wrapping: "[1,-2,3]\n" has 9 bytes, so the 6 bytes "1,-2,3"
    // remain.
    if (body.size() < 3 || body.front() != '[' || !body.ends_with("]\n")) return std::nullopt;
    std::vector<std::int64_t> values;
    std::string_view rest = body.substr(1, body.size() - 3);
    if (rest.empty()) return values;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        // The exact form: an optional minus, no leading zeros, no minus zero.
        const std::string_view digits = entry.starts_with('-') ? entry.substr(1) : entry;
        // "-", "007" and "-01" fail here while "0" passes. An empty entry, as in "1,,2", fails
        // too.
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || entry == "-0")
            return std::nullopt;
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), value);
        // from_chars stops at the first character that is no digit, so "1x" leaves the end short
        // of the entry; a number beyond 64 bits sets the error instead.
        if (error != std::errc() || end != entry.data() + entry.size()) return std::nullopt;
        values.push_back(value);
        if (comma == std::string_view::npos) return values;
        // After a trailing comma nothing remains, so the next round meets an empty entry and
        // rejects the body.
        rest.remove_prefix(comma + 1);
    }
}

std::uint64_t peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stoull skips the blanks after the colon and stops before the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

namespace {

// The descriptor numbers of the process.
std::vector<int> descriptors(pid_t pid) {
    std::vector<int> numbers;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    // An unreadable folder gives an empty list, which each caller turns into its own answer.
    if (dir == nullptr) return numbers;
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are named by descriptor number.
        if (entry->d_name[0] != '.') numbers.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
    return numbers;
}

}  // namespace

int openDescriptorCount(pid_t pid) {
    const std::vector<int> numbers = descriptors(pid);
    return numbers.empty() ? -1 : static_cast<int>(numbers.size());
}

int highestDescriptor(pid_t pid) {
    // The highest number can exceed the count: with 0, 1, 2 and 7 open the count is 4 and the
    // highest is 7. A descriptor limit bounds the numbers, so a cap meant to leave room above the
    // open ones has to start from this value.
    int highest = -1;
    for (int fd : descriptors(pid)) highest = std::max(highest, fd);
    return highest;
}

int socketCount(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    int sockets = 0;
    for (int fd : descriptors(pid)) {
        char target[64] = {};
        const std::string link = folder + std::to_string(fd);
        // readlink writes no terminator; the zeroed array and the byte held back supply it. A
        // descriptor closed since the listing makes the call fail and is not counted.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string_view(target).starts_with("socket:"))
            ++sockets;
    }
    return sockets;
}

bool waitForSocketCount(pid_t pid, int sockets) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The match is exact, so more sockets than asked for keep it waiting as well. A process whose
    // descriptors cannot be read counts as 0 sockets.
    while (socketCount(pid) != sockets) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::size_t largestSendBuffer() {
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, usual = 0, largest = 0;
    limits >> low >> usual >> largest;
    // The file holds the minimum, default and maximum; if it cannot be read, the maximum stays 0
    // and 4 MiB stands in.
    return largest != 0 ? largest : 4 * 1024 * 1024;
}

std::size_t raiseOwnDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Reads the limit back, so the caller gets the one in force even if raising it failed. The
    // storm test sizes itself by this: a limit of 1000 gives 700 / 8 = 87 connections per thread.
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

int connectWithReceiveBuffer(int port, int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Reads give up after 30 s, so a broken server cannot hang a test.
    timeval patience{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

bool stillRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name, which stands in parentheses.
    const std::size_t close = text.rfind(')');
    // A command name may itself hold blanks and parentheses, so the last ")" is the one to trust:
    // in "42 (a) b) S 1" the state is two characters after it. A process that is gone leaves the
    // text empty and counts as not running.
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

namespace {

// The port of a socket address.
unsigned portOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The port of an address as the kernel's tables write it ("0100007F:1C20").
unsigned tablePort(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    // The port is hexadecimal: "1C20" is 7200.
    return colon == std::string::npos ? 0 : std::stoul(address.substr(colon + 1), nullptr, 16);
}

}  // namespace

std::optional<socket_queues> serverSideQueues(int clientFd, bool establishedOnly) {
    sockaddr_storage own{}, peer{};
    socklen_t ownSize = sizeof own, peerSize = sizeof peer;
    if (getsockname(clientFd, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0 ||
        getpeername(clientFd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
        return std::nullopt;
    // Seen from the server the ends swap: its local port is the client's peer port. The pair of
    // ports alone identifies the connection.
    const unsigned serverPort = portOf(peer), clientPort = portOf(own);
    // A server listening on an IPv6 socket has its IPv4 clients listed in the second table.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if ((establishedOnly && state != "01") || tablePort(local) != serverPort ||
                tablePort(remote) != clientPort)
                continue;
            const std::size_t colon = queues.find(':');
            // Both halves are hexadecimal, sent bytes first: "0000001A:00000010" means 26
            // unacknowledged and 16 unread.
            return socket_queues{std::stoul(queues.substr(0, colon), nullptr, 16),
                                 std::stoul(queues.substr(colon + 1), nullptr, 16)};
        }
    }
    return std::nullopt;
}

bool waitUntilServerRead(int clientFd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto queues = serverSideQueues(clientFd, true);
        // A connection that is not listed as established does not count as read; the wait goes on
        // until the deadline.
        if (queues && queues->unread == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

one_cpu_start::one_cpu_start() {
    // Cleared first, so that if the mask cannot be read the destructor finds no CPU in it and
    // restores nothing.
    CPU_ZERO(&before_);
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) {
        ADD_FAILURE() << "sched_getaffinity: " << std::strerror(errno);
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &before_)) continue;
        CPU_SET(cpu, &one);
        break;
    }
    // Process id 0 means the calling thread, so threads already running keep their CPUs.
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        ADD_FAILURE() << "sched_setaffinity: " << std::strerror(errno);
}

one_cpu_start::~one_cpu_start() {
    if (CPU_COUNT(&before_) > 0) sched_setaffinity(0, sizeof before_, &before_);
}

long long metricsSeries(int metricsPort, const std::string& name) {
    const auto answer = roundTrip(metricsPort, getRequest("/metrics"));
    if (!answer || answer->status != 200) return -1;
    // The newline before and the blank after make the name match whole: "a" finds neither "a_total
    // 3" nor a "# HELP a" line. Those two characters are the 2 skipped below to reach the number.
    const std::size_t at = answer->body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(answer->body.substr(at + name.size() + 2));
}

bool waitForMetricsSeries(int metricsPort, const std::string& name, long long value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed request reads as -1 and is simply tried again.
        if (metricsSeries(metricsPort, name) == value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void expectServerHealthy(const running_server& server) {
    EXPECT_TRUE(stillRunning(server.pid)) << "the server ended; its log:\n" << server.log();
    // One copy of the log serves all the searches, and EXPECT lets each sign found be reported.
    // The accept retry lines contain none of these signs, so a test that ran out of descriptors
    // can still pass.
    const std::string log = server.log();
    for (const char* sign : {"Sanitizer", "runtime error:", "http: panic serving",
                             "terminate called", "Stopped accepting"}) {
        EXPECT_EQ(log.find(sign), std::string::npos) << "the log shows \"" << sign << "\":\n"
                                                     << log.substr(0, 4000);
    }
}

}  // namespace corvane::testing
