// Helpers of the stress and fault tests: strict body parsing, the server's memory and
// descriptors as /proc shows them, raw loopback sockets, and the end-of-test health check.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace corvane::testing {

// Problems found on client threads, reported on the test's thread (the first 20).
struct problem_list {
    std::mutex lock;
    std::vector<std::string> texts;
    void add(std::string text) {
        const std::lock_guard guard(lock);
        if (texts.size() < 20) texts.push_back(std::move(text));
    }
};

// The states of a switch state body in its exact form ("[1,-2,3]\n"); nothing when the body is
// not in that form.
std::optional<std::vector<std::int64_t>> parseStateBody(std::string_view body);

// The process's peak resident memory (VmHWM) in KiB; 0 when it cannot be read.
std::uint64_t peakResidentKiB(pid_t pid);
// How many descriptors the process has open, and the highest one; -1 when unreadable.
int openDescriptorCount(pid_t pid);
int highestDescriptor(pid_t pid);
// How many of its descriptors are sockets: the listener and the connections it holds.
int socketCount(pid_t pid);
// Waits up to 60 s until the process holds exactly that many sockets; true when it does.
bool waitForSocketCount(pid_t pid, int sockets);
// The largest TCP send buffer the kernel may grow a socket to, in bytes.
std::size_t largestSendBuffer();

// Raises this process's soft descriptor limit to its hard limit and returns the soft limit.
std::size_t raiseOwnDescriptorLimit();

// Connects to 127.0.0.1:port with the given receive buffer (0: the system's) set before the
// connection, so the window stays small; reads give up after 30 s. -1 on failure.
int connectWithReceiveBuffer(int port, int receiveBuffer);

// The queues of the server's end of the client's loopback connection, as /proc/net/tcp{,6}
// lists them: bytes sent or not yet acknowledged, bytes not yet read.
struct socket_queues {
    unsigned long unacknowledged = 0;
    unsigned long unread = 0;
};
// Nothing when the connection is not listed (or, with establishedOnly, not established).
std::optional<socket_queues> serverSideQueues(int clientFd, bool establishedOnly);

// Waits up to 30 s until the server has read every byte the client's connection sent it (its
// side of the connection, as /proc/net/tcp shows it, has nothing left to read); true when so.
bool waitUntilServerRead(int clientFd);

// True while the process runs (not ended, not a zombie).
bool stillRunning(pid_t pid);

// The value of an unlabelled series of the metrics port's text; -1 when it is missing or the
// port does not answer.
long long metricsSeries(int metricsPort, const std::string& name);

// Waits (up to 90 s) until the series has that value; true when it had.
bool waitForMetricsSeries(int metricsPort, const std::string& name, long long value);

// While it lives, the calling thread runs on one CPU only (the first it may use), so that a
// server started meanwhile inherits that and runs one worker on that CPU; afterwards the thread
// may run where it could before.
struct one_cpu_start {
    one_cpu_start();
    ~one_cpu_start();
    one_cpu_start(const one_cpu_start&) = delete;
    one_cpu_start& operator=(const one_cpu_start&) = delete;

private:
    cpu_set_t before_;
};

// At the end of a test: the server still runs, and its log shows no sanitizer report, runtime
// error or failed handler.
void expectServerHealthy(const running_server& server);

}  // namespace corvane::testing
