// Several servers sharing one test etcd cluster, and the requests tests send them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/etcd_cluster.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace corvane::testing {

// The definitions the etcd tests serve: a hook with a momentary switch and a peek key, and a
// plain one.
extern const char* const etcdTestDefinitions;

struct etcd_instances {
    etcd_cluster cluster;
    std::vector<std::unique_ptr<running_server>> servers;

    // Starts `count` servers on the cluster, each with a metrics port.
    explicit etcd_instances(std::size_t count, etcd_cluster_options options = {});
    environment serverEnvironment() const;
    // Starts one more (or again, in place of a stopped one).
    void start(std::size_t index);
    int port(std::size_t index) const { return servers[index]->port; }
};

std::string conditionalGet(const std::string& target, const std::string& fields);

// One request on a new connection; empty when the connection failed.
std::optional<http_answer> ask(int port, const std::string& request);

}  // namespace corvane::testing
