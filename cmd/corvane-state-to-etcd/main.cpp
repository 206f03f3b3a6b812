// corvane-state-to-etcd: carries every hook's states from a state directory into etcd, once,
// through the store the server uses in etcd mode. Nothing is written when etcd holds any of the
// hooks already, so a second run cannot undo changes made since.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "service/states/durable_states.hpp"
#include "service/states/etcd/etcd_settings.hpp"
#include "service/states/etcd/etcd_states.hpp"
#include "service/states/switch_bank.hpp"
#include "webhooks/definitions_load.hpp"

namespace {

// The hooks are loaded into banks and specs, the state record restores into the banks, and each
// bank's values are then submitted to the store as one change. One index names the same hook in
// banks, in specs and in calls to the store. Results come back through a callback that fills
// decisions, on which carry waits before it reports. Loading the store and checking its revisions
// must come before the first submit, since that check is what lets a run end with nothing sent.
constexpr std::string_view usage =
    "Usage: corvane-state-to-etcd\n"
    "Reads the states of every hook of WEBHOOK_CONFIG_FILE from the state directory\n"
    "WEBHOOK_STATE_DIR and writes them to the etcd cluster of WEBHOOK_STATE_ETCD (with\n"
    "WEBHOOK_STATE_ETCD_PREFIX, _CA, _CERT and _KEY as the server reads them). Run it with the\n"
    "service stopped. Exit status 0: every hook written; 1: etcd holds one of the hooks\n"
    "already, or a write failed; 2: a setting or the state directory is wrong.\n";

// The decisions of the stores submitted, as the store's thread reports them.
struct decisions {
    // Guards decided and failures, which the callback changes while carry may be waiting on them.
    std::mutex lock;
    std::condition_variable changed;
    // Counts failed writes too, so the wait in carry also ends when some hooks were not written.
    std::size_t decided = 0;
    std::vector<std::string> failures;
};

int carry() {
    namespace settings = corvane::settings;
    settings::bindEnv("WebhookFile", "WEBHOOK_CONFIG_FILE");
    settings::bindEnv("StateDir", "WEBHOOK_STATE_DIR");
    settings::bindEnv("StateEtcd", "WEBHOOK_STATE_ETCD");
    settings::bindEnv("StateEtcdPrefix", "WEBHOOK_STATE_ETCD_PREFIX");
    settings::bindEnv("StateEtcdCa", "WEBHOOK_STATE_ETCD_CA");
    settings::bindEnv("StateEtcdCert", "WEBHOOK_STATE_ETCD_CERT");
    settings::bindEnv("StateEtcdKey", "WEBHOOK_STATE_ETCD_KEY");
    settings::setDefault("WebhookFile", std::string("./webhooks.yaml"));

    const std::string stateDir = settings::getString("StateDir");
    const std::string endpoints = settings::getString("StateEtcd");
    if (stateDir.empty() || endpoints.empty()) {
        corvane::logLine(
            "corvane-state-to-etcd: both WEBHOOK_STATE_DIR and WEBHOOK_STATE_ETCD "
            "must be set");
        return 2;
    }
    corvane::etcd_settings etcd = corvane::readEtcdSettings(
        {endpoints, settings::getString("StateEtcdPrefix"), settings::getString("StateEtcdCa"),
         settings::getString("StateEtcdCert"), settings::getString("StateEtcdKey")});
    if (!etcd.problem.empty()) {
        corvane::logLine("%s", etcd.problem);
        return 2;
    }

    // The hooks as the server's start-up loads them, with banks the record restores into.
    std::vector<std::shared_ptr<corvane::switch_bank>> banks;
    std::vector<corvane::etcd_hook_spec> specs;
    // Both lists grow in the same call, which keeps their indexes in step; skipping a hook in only
    // one of them would pair states with the wrong path.
    corvane::loadWebhooks(settings::getString("WebhookFile"), [&](const corvane::webhook& hook) {
        banks.push_back(corvane::switch_bank::make(
            hook.Path, static_cast<std::size_t>(hook.NumSwitches), hook.MomentarySwitches));
        specs.push_back(
            {hook.Path, static_cast<std::size_t>(hook.NumSwitches), hook.MomentarySwitches});
    });
    // Needs only the specs, so a size problem ends the run before the state directory is opened or
    // the store is built.
    if (const std::string problem = corvane::etcd_states::sizeProblem(specs); !problem.empty()) {
        corvane::logLine("%s", problem);
        return 2;
    }
    // Fatal on a record that cannot be read; it is closed again, unchanged, when this ends.
    const corvane::state_record_handle record = corvane::openDurableStates(stateDir, banks, 1);

    corvane::etcd_states store(std::move(etcd), specs);
    decisions seen;
    store.load();
    for (std::size_t hook = 0; hook < specs.size(); ++hook) {
        // Revision 0 is taken as "not in etcd". A single hook with another revision stops the
        // whole run, so after a run that wrote only some hooks, the next one ends here.
        if (store.loadedRevision(hook) != 0) {
            corvane::logLine(
                "corvane-state-to-etcd: etcd already holds the states of hook %s; "
                "nothing was written",
                specs[hook].path);
            return 1;
        }
    }
    // The callback refers to seen and specs, which are locals of carry, so carry must not return
    // between the first submit and the last decision.
    store.run({.assumed = {},
               .decided =
                   [&seen, &specs](std::size_t hook, const corvane::etcd_decision& decision) {
                       const std::lock_guard<std::mutex> hold(seen.lock);
                       ++seen.decided;
                       if (decision.error) {
                           seen.failures.push_back(specs[hook].path + ": " +
                                                   decision.error.message());
                       }
                       // Notified with the lock still held: if it were released first, carry could
                       // see the last decision, return and destroy seen before this call.
                       seen.changed.notify_all();
                   },
               .barrierDone = {}});

    std::vector<std::int64_t> values;
    for (std::size_t hook = 0; hook < banks.size(); ++hook) {
        banks[hook]->copyValues(values);
        corvane::etcd_change change;
        change.kind = corvane::etcd_change_kind::store;
        // Every position is assigned, zeros included, so the change spells out the whole hook:
        // values 0 and 5 become {0, 0} and {1, 5}.
        for (std::size_t position = 0; position < values.size(); ++position)
            change.assignments.push_back({position, values[position]});
        // Tickets start at 1, so hook 0 gets ticket 1; the callback goes by the hook index
        // instead.
        change.ticket = hook + 1;
        store.submit(hook, std::move(change));
    }
    std::unique_lock<std::mutex> hold(seen.lock);
    // Decisions may arrive while hooks are still being submitted; the count is tested before
    // sleeping, so none is missed, and without hooks 0 == 0 passes at once. The test relies on
    // exactly one decision per hook.
    seen.changed.wait(hold, [&] { return seen.decided == banks.size(); });
    for (const std::string& failure : seen.failures)
        corvane::logLine("corvane-state-to-etcd: not written: %s", failure);
    if (!seen.failures.empty()) return 1;
    corvane::logLine("corvane-state-to-etcd: wrote the states of %s hooks to etcd", banks.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument prints the usage and carries nothing. Only the first one picks stream and
    // status: "--help x" gives 0, "x --help" gives 2.
    if (argc > 1) {
        const std::string_view arg = argv[1];
        const bool help = arg == "--help" || arg == "-h";
        std::fwrite(usage.data(), 1, usage.size(), help ? stdout : stderr);
        return help ? 0 : 2;
    }
    const int status = carry();
    // carry returns its status rather than exiting, so the lines it logged are flushed whichever
    // return it took.
    corvane::flushLog();
    return status;
}
