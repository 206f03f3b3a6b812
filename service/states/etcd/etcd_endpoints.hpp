// The etcd cluster's client URLs as the settings give them, read into gRPC targets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One member's client URL: its gRPC target ("host:port") and whether it speaks TLS.
struct etcd_endpoint {
    std::string target;
    bool tls = false;
};

struct etcd_endpoints_read {
    std::vector<etcd_endpoint> endpoints;
    std::string problem;  // why the text is not a list of http(s) URLs; empty when it is
};

// Reads a comma-separated list of "http://host:port" or "https://host:port" URLs (a trailing "/"
// allowed, spaces around commas ignored, an IPv6 host in brackets). Every URL must name its port
// and all must use the same scheme.
etcd_endpoints_read readEtcdEndpoints(std::string_view text);

}  // namespace corvane
