// The settings of states in etcd, checked and read at start-up: the endpoints, the key prefix
// and the TLS files.
#pragma once

#include <string>

#include "service/states/etcd/etcd_client.hpp"

namespace corvane {

// The settings' text, as the environment gives it (empty: unset).
struct etcd_settings_text {
    std::string endpoints;  // WEBHOOK_STATE_ETCD
    std::string prefix;     // WEBHOOK_STATE_ETCD_PREFIX
    std::string caFile;     // WEBHOOK_STATE_ETCD_CA
    std::string certFile;   // WEBHOOK_STATE_ETCD_CERT
    std::string keyFile;    // WEBHOOK_STATE_ETCD_KEY
};

struct etcd_settings {
    etcd_client_options client;
    std::string prefix;   // of every key; "corvane/" when unset
    std::string problem;  // one line naming the setting that is wrong; empty when none is
};

// The key prefix when WEBHOOK_STATE_ETCD_PREFIX is unset.
inline constexpr const char* defaultEtcdPrefix = "corvane/";

// Reads the endpoints and the TLS files. Refused: endpoints that are not a list of http(s)
// URLs, a file that cannot be read, a certificate without its key (or the reverse), TLS files
// with http URLs.
etcd_settings readEtcdSettings(const etcd_settings_text& text);

}  // namespace corvane
