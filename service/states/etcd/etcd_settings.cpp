// Checking the settings of states in etcd.
#include "service/states/etcd/etcd_settings.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane {

namespace {

// The file's text, or a problem naming the setting.
bool readPem(const char* setting, const std::string& file, std::string& into,
             std::string& problem) {
    // A file that is not set is no failure: `into` stays empty, which lets the caller pass all
    // three files without asking which are set.
    if (file.empty()) return true;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        problem = std::string(setting) + ": cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        problem = std::string(setting) + ": cannot read " + file;
        return false;
    }
    into = text.str();
    // An empty text in etcd_tls stands for a file not set, so a file that is set but empty must
    // fail here instead of passing for that.
    if (into.empty()) {
        problem = std::string(setting) + ": " + file + " is empty";
        return false;
    }
    return true;
}

}  // namespace

// The first problem found ends the reading and leaves the settings partly filled, so a caller must
// look at `problem` before using the rest.
etcd_settings readEtcdSettings(const etcd_settings_text& text) {
    etcd_settings settings;
    settings.prefix = text.prefix.empty() ? std::string(defaultEtcdPrefix) : text.prefix;
    etcd_endpoints_read endpoints = readEtcdEndpoints(text.endpoints);
    if (!endpoints.problem.empty()) {
        settings.problem = "WEBHOOK_STATE_ETCD: " + endpoints.problem;
        return settings;
    }
    settings.client.endpoints = std::move(endpoints.endpoints);
    // Differs only when exactly one of the two is set; a CA file alone is accepted.
    if (text.certFile.empty() != text.keyFile.empty()) {
        settings.problem =
            "WEBHOOK_STATE_ETCD_CERT and WEBHOOK_STATE_ETCD_KEY: a client certificate needs its "
            "key, set both or neither";
        return settings;
    }
    const bool tlsFiles = !text.caFile.empty() || !text.certFile.empty();
    // front() exists, since a list read without a problem has at least one endpoint, and it speaks
    // for all of them because mixed schemes were refused.
    if (tlsFiles && !settings.client.endpoints.front().tls) {
        settings.problem =
            "WEBHOOK_STATE_ETCD_CA, WEBHOOK_STATE_ETCD_CERT, WEBHOOK_STATE_ETCD_KEY: TLS files "
            "are set but WEBHOOK_STATE_ETCD names http:// URLs";
        return settings;
    }
    etcd_tls& tls = settings.client.tls;
    // The || stops at the first file that fails, so `problem` names that one and is not
    // overwritten by a later file.
    if (!readPem("WEBHOOK_STATE_ETCD_CA", text.caFile, tls.caPem, settings.problem) ||
        !readPem("WEBHOOK_STATE_ETCD_CERT", text.certFile, tls.certPem, settings.problem) ||
        !readPem("WEBHOOK_STATE_ETCD_KEY", text.keyFile, tls.keyPem, settings.problem)) {
        return settings;
    }
    return settings;
}

}  // namespace corvane
