// The process entry: settings, then the hooks with their banks and routes, the state record, the
// listener.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/broken_pipe.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "service/hooks/init_webhooks.hpp"
#include "service/http/connection/worker.hpp"
#include "service/http/metrics_listener.hpp"
#include "service/http/server.hpp"
#include "service/states/durable_states.hpp"
#if CORVANE_WITH_ETCD
#include "service/states/etcd/etcd_settings.hpp"
#include "service/states/etcd/etcd_store.hpp"
#endif

namespace {

constexpr std::string_view usage =
    "Usage: corvane-server [--version | --help]\n"
    "Serves the hooks of a definitions file over HTTP. Every setting comes from the\n"
    "environment: WEBHOOK_CONFIG_FILE (default ./webhooks.yaml), PORT (default 7200),\n"
    "WEBHOOK_STATE_DIR, METRICS_PORT, DEBUG; see corvane-server(8).\n";

// The text --version or --help asks for, the first of them given; empty: serve. Every other
// argument is ignored, as it always was, so that none changes what a unit's command line means.
std::string_view infoAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") return "corvane-server " CORVANE_VERSION "\n";
        if (arg == "--help") return usage;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string_view info = infoAsked(argc, argv); !info.empty()) {
        std::fwrite(info.data(), 1, info.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // First, before any thread or write: no send path of any thread can then be ended by a
    // reader that went away.
    corvane::ignoreBrokenPipe();
    namespace settings = corvane::settings;
    settings::bindEnv("Debug", "DEBUG");
    settings::bindEnv("WebhookFile", "WEBHOOK_CONFIG_FILE");
    settings::bindEnv("ListenPort", "PORT");
    settings::bindEnv("StateDir", "WEBHOOK_STATE_DIR");
    settings::bindEnv("MetricsPort", "METRICS_PORT");
    settings::bindEnv("StateEtcd", "WEBHOOK_STATE_ETCD");
    settings::bindEnv("StateEtcdPrefix", "WEBHOOK_STATE_ETCD_PREFIX");
    settings::bindEnv("StateEtcdCa", "WEBHOOK_STATE_ETCD_CA");
    settings::bindEnv("StateEtcdCert", "WEBHOOK_STATE_ETCD_CERT");
    settings::bindEnv("StateEtcdKey", "WEBHOOK_STATE_ETCD_KEY");
    settings::setDefault("ListenPort", std::string("7200"));
    settings::setDefault("WebhookFile", std::string("./webhooks.yaml"));
    settings::setDefault("Debug", false);

    const std::string stateDir = settings::getString("StateDir");
    const std::string etcd = settings::getString("StateEtcd");
#if CORVANE_WITH_ETCD
    std::optional<corvane::etcd_settings> etcdReady;
#endif
    if (!etcd.empty()) {
        if (!stateDir.empty()) {
            corvane::logLine(
                "WEBHOOK_STATE_ETCD and WEBHOOK_STATE_DIR are both set: states live in one place, "
                "set only one of them");
            return 2;
        }
#if CORVANE_WITH_ETCD
        const corvane::etcd_settings etcdSettings = corvane::readEtcdSettings(
            {etcd, settings::getString("StateEtcdPrefix"), settings::getString("StateEtcdCa"),
             settings::getString("StateEtcdCert"), settings::getString("StateEtcdKey")});
        if (!etcdSettings.problem.empty()) {
            corvane::logLine("%s", etcdSettings.problem);
            return 2;
        }
        etcdReady = std::move(etcdSettings);
#else
        corvane::logLine(
            "WEBHOOK_STATE_ETCD: this corvane-server was built without etcd support (gRPC)");
        return 2;
#endif
    }

    const auto banks = corvane::initWebhooks(settings::getString("WebhookFile"));
    // Unset or empty: states live in memory only, and no file is read or written for them.
    corvane::state_record_handle record;
#if CORVANE_WITH_ETCD
    // Closed after runServer has stopped its workers, so after the last request.
    corvane::etcd_store_handle etcdStore;
    if (etcdReady) {
        etcdStore = corvane::openEtcdStates(std::move(*etcdReady), banks);
        corvane::checkStatesReachable([&etcdStore] { return etcdStore.healthy(); });
    }
#endif
    if (const std::string& dir = stateDir; !dir.empty()) {
        // One log per worker: the CPUs the process may run on, not those the host has.
        record = corvane::openDurableStates(dir, banks, corvane::workerCount());
    }
    // Unset or empty: no second port opens.
    corvane::metrics_listener metrics;
    if (const std::string port = settings::getString("MetricsPort"); !port.empty()) {
        if (const std::string reason = corvane::startMetricsListener(metrics, port, record.get());
            !reason.empty()) {
            corvane::logLine("Failed to listen on :%s: %s", port, reason);
            return 2;
        }
    }
    // The record closes after runServer has stopped its workers, so after the last request.
    return corvane::runServer(settings::getString("ListenPort"));
}
