// Starting servers on a test etcd cluster.
#include "tests/support/etcd_instances.hpp"

namespace corvane::testing {

// Starts servers that share one test etcd cluster. The cluster member is built first, so it
// already commits when the first server is spawned, and each server gets the same endpoints and
// key prefix, which makes them work on the same state.
const char* const etcdTestDefinitions =
    "- name: door\n  path: door\n  secret_key: door-secret-key\n  peek_key: door-peek-key\n"
    "  num_switches: 3\n  momentary_switches: [0]\n"
    "- name: lights\n  path: lights\n  secret_key: lights-secret-key\n  num_switches: 2\n";

etcd_instances::etcd_instances(std::size_t count, etcd_cluster_options options)
    : cluster(std::move(options)) {
    servers.resize(count);
    for (std::size_t i = 0; i < count; ++i) start(i);
}

environment etcd_instances::serverEnvironment() const {
    return {{"WEBHOOK_STATE_ETCD", cluster.endpoints()}, {"WEBHOOK_STATE_ETCD_PREFIX", "test/"}};
}

void etcd_instances::start(std::size_t index) {
    if (index >= servers.size()) servers.resize(index + 1);
    // Ends the old server before its successor is spawned. The assignment alone would construct
    // the new one first, and both would run for a while.
    servers[index].reset();
    servers[index] = std::make_unique<running_server>(etcdTestDefinitions, serverEnvironment(),
                                                      with_metrics::yes);
}

std::string conditionalGet(const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + fields + "\r\n";
}

std::optional<http_answer> ask(int port, const std::string& request) {
    return roundTrip(port, request);
}

}  // namespace corvane::testing
