// Starting, faulting and stopping the members of a test etcd cluster.
#include "tests/support/etcd_cluster.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/etcd_calls.hpp"

namespace corvane::testing {

namespace {

// Runs etcd processes on loopback as a cluster for tests and lets a test kill, pause or restart
// single members. Construction picks ports, starts the members one after another, then waits until
// a read succeeds through each; a failed attempt is cleared away and repeated with new ports. A
// member's pid ties the methods together: it is set at start and goes back to -1 once the process
// has been stopped. Ports and data directories outlive a stop, so a restarted member returns as
// itself.
constexpr const char* etcdProgram = "/usr/bin/etcd";

// One generator for the whole process, so successive calls continue a single sequence; the random
// seed makes test processes running side by side unlikely to try the same ports.
std::mt19937& portRandom() {
    static std::mt19937 random(std::random_device{}());
    return random;
}

// Waits for the child to end until the deadline; false if it still runs.
bool reapWithin(pid_t pid, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (true) {
        int status = 0;
        // WNOHANG gives 0 while the child runs. Success also reaps it, after which the pid must
        // not be signalled again. The check comes before the deadline test, so a bound of 0 still
        // makes one attempt.
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// The probing socket is closed before the return, so the port is known to be free just at that
// moment. Another process may take it before the member binds it, which the constructor answers
// with a new attempt.
int freeLowPort() {
    // Above the well-known ports, below the ephemeral range (32768-60999): a member dialling a
    // peer port in the ephemeral range may connect to itself and keep the port from its owner.
    std::uniform_int_distribution<int> ports(10000, 32000);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = ports(portRandom());
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port below 32768");
}

etcd_cluster::etcd_cluster(etcd_cluster_options options) : options_(std::move(options)) {
    // The token separates this cluster from those of other test processes on the same machine,
    // whose members might meet it on a reused port.
    token_ = "t" + std::to_string(getpid()) + "-" + std::to_string(portRandom()());
    members_.resize(options_.members);
    for (std::size_t i = 0; i < members_.size(); ++i)
        members_[i].name = "m" + std::to_string(i + 1);
    // A bind lost to another process, or a peer port taken meanwhile: new ports, a new start.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startAll()) return;
        stopAll();
        // The data directories record the membership with the old peer ports, so they must go
        // before a start with new ones. The longer token, "t12-34" becoming "t12-34r", also sets
        // the new cluster apart from the failed one.
        std::filesystem::remove_all(dir_.path / "data");
        token_ += "r";
    }
    throw std::runtime_error("the etcd cluster did not start");
}

etcd_cluster::~etcd_cluster() {
    stopAll();
}

// Applies to client URLs; the members talk to each other over plain http in either case.
std::string etcd_cluster::scheme() const {
    return options_.serverCert.empty() ? "http" : "https";
}

std::string etcd_cluster::endpoint(std::size_t index) const {
    return scheme() + "://127.0.0.1:" + std::to_string(members_[index].clientPort);
}

std::string etcd_cluster::endpoints() const {
    std::string list;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i) list += ',';
        list += endpoint(i);
    }
    return list;
}

std::string etcd_cluster::initialCluster() const {
    std::string list;
    for (const member& each : members_) {
        if (!list.empty()) list += ',';
        list += each.name + "=http://127.0.0.1:" + std::to_string(each.peerPort);
    }
    return list;
}

std::string etcd_cluster::log(std::size_t index) const {
    return readFile(dir_.path / (members_[index].name + ".log"));
}

// Success means that both ports listen, not that the member can commit, which takes a majority.
// The flag existing changes just the cluster state argument; name, ports, token and data directory
// stay the same, so a restart finds its old data.
bool etcd_cluster::startMember(std::size_t index, bool existing) {
    member& which = members_[index];
    const std::string client = endpoint(index);
    const std::string peer = "http://127.0.0.1:" + std::to_string(which.peerPort);
    std::vector<std::string> args{"--name",
                                  which.name,
                                  "--data-dir",
                                  (dir_.path / "data" / which.name).string(),
                                  "--listen-client-urls",
                                  client,
                                  "--advertise-client-urls",
                                  client,
                                  "--listen-peer-urls",
                                  peer,
                                  "--initial-advertise-peer-urls",
                                  peer,
                                  "--initial-cluster",
                                  initialCluster(),
                                  "--initial-cluster-token",
                                  token_,
                                  "--initial-cluster-state",
                                  existing ? "existing" : "new"};
    if (!options_.serverCert.empty()) {
        args.insert(args.end(),
                    {"--cert-file", options_.serverCert, "--key-file", options_.serverKey,
                     "--client-cert-auth", "--trusted-ca-file", options_.ca});
    }
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    const std::filesystem::path logFile = dir_.path / (which.name + ".log");
    which.pid = spawnTiedProgram(etcdProgram, {}, dir_.path, args,
                                 dir_.path / (which.name + ".out"), logFile);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (awaitListening(which.pid, {which.clientPort, which.peerPort}, until) ==
        start_outcome::listening) {
        return true;
    }
    // The member may have exited by itself or may still run without listening; one that still runs
    // is ended here so that it does not hold its ports in the next attempt.
    if (running(index)) stop(index);
    which.pid = -1;
    return false;
}

bool etcd_cluster::startAll() {
    for (member& each : members_) {
        each.clientPort = freeLowPort();
        // The first port is no longer bound when the second is drawn, so the same number could
        // come up twice.
        do {
            each.peerPort = freeLowPort();
        } while (each.peerPort == each.clientPort);
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (!startMember(i, false)) return false;
    }
    // A loop of its own, after all starts: in a cluster of three the first member can commit
    // nothing until a second one runs, so waiting inside the loop above would fail.
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (!awaitCommits(i)) return false;
    }
    return true;
}

// All at once: a member whose peers are gone can take seconds on its SIGTERM.
void etcd_cluster::stopAll() {
    for (const member& each : members_) {
        if (each.pid > 0) {
            kill(each.pid, SIGCONT);
            kill(each.pid, SIGTERM);
        }
    }
    // One deadline shared by all members: if the first takes 1.5 s to end, the second has 0.5 s
    // left. When nothing is left, reapWithin still checks once before kill9 is used.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (!running(i)) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!reapWithin(members_[i].pid, std::max(left, std::chrono::milliseconds(0)))) kill9(i);
        members_[i].pid = -1;
    }
}

// SIGKILL also ends a paused member, so no SIGCONT is needed. The member must have a live pid:
// kill with -1 would signal every process this user may signal.
void etcd_cluster::kill9(std::size_t index) {
    kill(members_[index].pid, SIGKILL);
    int status = 0;
    waitpid(members_[index].pid, &status, 0);
    members_[index].pid = -1;
}

// The process stays alive with its sockets open, so peers and clients meet silence instead of
// refused connections. The pid is kept for resume or stop.
void etcd_cluster::pause(std::size_t index) {
    kill(members_[index].pid, SIGSTOP);
}

void etcd_cluster::resume(std::size_t index) {
    kill(members_[index].pid, SIGCONT);
}

void etcd_cluster::stop(std::size_t index) {
    const pid_t pid = members_[index].pid;
    kill(pid, SIGCONT);  // a paused member must be able to act on the SIGTERM
    kill(pid, SIGTERM);
    // A member whose peers are gone took seconds to end on SIGTERM.
    if (!reapWithin(pid, std::chrono::seconds(5))) kill9(index);
    members_[index].pid = -1;
}

// The member must have been stopped first, since startMember overwrites its pid. The old ports may
// be taken for a moment, hence the repeated attempts. Returning means listening; use awaitCommits
// where the member must answer reads.
void etcd_cluster::restart(std::size_t index) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (startMember(index, true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("etcd member " + members_[index].name + " did not start again");
}

etcd_client_options etcd_cluster::clientOptions() const {
    etcd_client_options options;
    const bool tls = !options_.serverCert.empty();
    // Endpoints follow the order of members_, so an index means the same member here and in the
    // client; awaitCommits and leader depend on that.
    for (const member& each : members_) {
        options.endpoints.push_back({"127.0.0.1:" + std::to_string(each.clientPort), tls});
    }
    if (tls) {
        options.tls.caPem = readFile(options_.ca);
        options.tls.certPem = readFile(options_.clientCert);
        options.tls.keyPem = readFile(options_.clientKey);
    }
    return options;
}

bool etcd_cluster::awaitCommits(std::size_t index, std::chrono::milliseconds deadline) {
    etcd_client_options options = clientOptions();
    // With this single endpoint the answer cannot come from another member. The linearizable read
    // needs a majority, so an OK shows that this member has joined a working cluster.
    options.endpoints = {options.endpoints[index]};
    options.callDeadline = std::chrono::milliseconds(1000);
    etcd_client client(options);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        // A member that has ended will not answer any more, so the rest of the deadline is not
        // waited out.
        if (!running(index)) return false;
        if (getNow(client, "health").status.ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<std::size_t> etcd_cluster::leader(std::chrono::milliseconds deadline) {
    etcd_client_options options = clientOptions();
    options.callDeadline = std::chrono::milliseconds(500);
    etcd_client client(options);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        std::optional<std::uint64_t> leaderId;
        bool agreed = true;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (!running(i)) continue;
            const auto status = statusNow(client, i);
            // A leader of 0 means that the member knows of none, as during an election. The round
            // goes on to collect the other ids but can no longer succeed.
            if (!status.status.ok() || status.response.leader() == 0) {
                agreed = false;
                continue;
            }
            members_[i].id = status.response.header().member_id();
            // If m1 names leader 7 and m2 names 9, the round is dropped and asked again after 50
            // ms.
            if (leaderId && *leaderId != status.response.leader()) agreed = false;
            leaderId = status.response.leader();
        }
        if (agreed && leaderId) {
            for (std::size_t i = 0; i < members_.size(); ++i) {
                // Leaders are reported by member id, so the ids gathered above translate them to
                // an index. If the named leader is no longer running, nothing matches and polling
                // continues until the others elect a new one or the deadline passes.
                if (running(i) && members_[i].id == *leaderId) return i;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

}  // namespace corvane::testing
