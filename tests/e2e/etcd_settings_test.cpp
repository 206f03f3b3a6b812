// The settings of states in etcd as start-up checks them: each refusal is exit status 2 with one
// line naming the setting, before anything else is done.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/process.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

struct refusal_case {
    environment env;
    std::vector<std::string> named;  // the settings the line names
};

TEST(EtcdSettings, RefusedSettingsEndStartUpWithOneLineNamingThem) {
    temp_dir dir;
    const std::string definitions =
        dir.write("hooks.yaml", "- path: one\n  secret_key: k\n  num_switches: 1\n").string();
    const std::string pem = dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n").string();
    const std::string missing = (dir.path / "missing.pem").string();
    const std::string empty = dir.write("empty.pem", "").string();
    const std::string local = "http://127.0.0.1:2379";
    const refusal_case cases[] = {
        {{{"WEBHOOK_STATE_ETCD", local}, {"WEBHOOK_STATE_DIR", dir.path / "states"}},
         {"WEBHOOK_STATE_ETCD", "WEBHOOK_STATE_DIR"}},
        {{{"WEBHOOK_STATE_ETCD", "127.0.0.1:2379"}}, {"WEBHOOK_STATE_ETCD"}},
        {{{"WEBHOOK_STATE_ETCD", "http://a:1,,http://b:2"}}, {"WEBHOOK_STATE_ETCD"}},
        {{{"WEBHOOK_STATE_ETCD", "http://a:1,https://b:2"}}, {"WEBHOOK_STATE_ETCD"}},
        {{{"WEBHOOK_STATE_ETCD", "https://a:1"}, {"WEBHOOK_STATE_ETCD_CA", missing}},
         {"WEBHOOK_STATE_ETCD_CA", missing}},
        {{{"WEBHOOK_STATE_ETCD", "https://a:1"}, {"WEBHOOK_STATE_ETCD_CA", empty}},
         {"WEBHOOK_STATE_ETCD_CA"}},
        {{{"WEBHOOK_STATE_ETCD", "https://a:1"},
          {"WEBHOOK_STATE_ETCD_CERT", missing},
          {"WEBHOOK_STATE_ETCD_KEY", pem}},
         {"WEBHOOK_STATE_ETCD_CERT"}},
        {{{"WEBHOOK_STATE_ETCD", "https://a:1"},
          {"WEBHOOK_STATE_ETCD_CERT", pem},
          {"WEBHOOK_STATE_ETCD_KEY", missing}},
         {"WEBHOOK_STATE_ETCD_KEY"}},
        {{{"WEBHOOK_STATE_ETCD", "https://a:1"}, {"WEBHOOK_STATE_ETCD_CERT", pem}},
         {"WEBHOOK_STATE_ETCD_CERT", "WEBHOOK_STATE_ETCD_KEY"}},
        {{{"WEBHOOK_STATE_ETCD", local}, {"WEBHOOK_STATE_ETCD_CA", pem}},
         {"WEBHOOK_STATE_ETCD_CA", "WEBHOOK_STATE_ETCD"}},
    };
    for (const refusal_case& each : cases) {
        environment env = each.env;
        env["WEBHOOK_CONFIG_FILE"] = definitions;
        env["PORT"] = "0";
        SCOPED_TRACE(env.at("WEBHOOK_STATE_ETCD"));
        const exit_result ended = runToExit(env, 30s);
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.status, 2);
        EXPECT_EQ(occurrences(ended.err, "\n"), 1u) << ended.err;
        for (const std::string& name : each.named) {
            EXPECT_NE(ended.err.find(name), std::string::npos) << name << " in " << ended.err;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.path / "states"));
    }
}

}  // namespace
}  // namespace corvane::testing
