// A throw-away etcd cluster on loopback for tests and benchmarks: its members are child
// processes, each ended by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/states/etcd/etcd_client.hpp"
#include "tests/support/process.hpp"

namespace corvane::testing {

struct etcd_cluster_options {
    std::size_t members = 3;
    std::vector<std::string> extraArgs;  // given to every member, e.g. a small space quota
    // https client URLs with these PEM files: the members' own certificate and key, signed by
    // `ca`, which also signed the client certificate they ask every client for (`clientCert`,
    // `clientKey`, used by the cluster's own checks). Empty: plain http.
    std::string serverCert, serverKey, ca, clientCert, clientKey;
};

class etcd_cluster {
public:
    // Starts the members one after another on ports below the ephemeral range, each once the
    // one before listens, and waits until the cluster commits. Throws when it could not.
    explicit etcd_cluster(etcd_cluster_options options = {});
    ~etcd_cluster();
    etcd_cluster(const etcd_cluster&) = delete;
    etcd_cluster& operator=(const etcd_cluster&) = delete;

    std::size_t size() const { return members_.size(); }
    // Every member's client URL, comma-separated, as WEBHOOK_STATE_ETCD takes them.
    std::string endpoints() const;
    std::string endpoint(std::size_t member) const;
    pid_t pid(std::size_t member) const { return members_[member].pid; }
    bool running(std::size_t member) const { return members_[member].pid > 0; }

    void kill9(std::size_t member);   // SIGKILL, reaped
    void pause(std::size_t member);   // SIGSTOP
    void resume(std::size_t member);  // SIGCONT
    void stop(std::size_t member);    // SIGTERM, SIGKILL after a bound, reaped
    // Starts a stopped member again on its data directory and waits until it listens.
    void restart(std::size_t member);

    // The member that leads, as the running members say; none when they do not agree or none
    // answers within the deadline.
    std::optional<std::size_t> leader(
        std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Waits until a linearizable read through `member` succeeds; false at the deadline.
    bool awaitCommits(std::size_t member,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // The log of a member so far.
    std::string log(std::size_t member) const;
    // Options for a client of every member, in member order, TLS files read.
    etcd_client_options clientOptions() const;

private:
    struct member {
        std::string name;
        int clientPort = 0;
        int peerPort = 0;
        pid_t pid = -1;
        std::uint64_t id = 0;  // etcd's member id, once a status named it
    };
    bool startMember(std::size_t index, bool existing);
    bool startAll();
    void stopAll();
    std::string initialCluster() const;
    std::string scheme() const;

    etcd_cluster_options options_;
    temp_dir dir_;
    std::string token_;
    std::vector<member> members_;
};

// A port on loopback below the ephemeral range that nothing held at the time of the call.
int freeLowPort();

}  // namespace corvane::testing
