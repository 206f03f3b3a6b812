// The state record as the service uses it: opened and restored at start-up, refusals of changes.
#include "service/durable_states.hpp"

#include <csignal>

#include "cmd/corvane-server/log.hpp"
#include "metrics/metrics.hpp"
#include "service/worker.hpp"

namespace corvane {

state_record_handle openDurableStates(const std::string& directory,
                                      std::span<const webhook> hooks) {
    std::signal(SIGXFSZ, SIG_IGN);
    // One log per worker, as each worker appends for the hooks it serves: the CPUs the process
    // may run on, not those the host has. A record written with another count reads the same.
    state_record_options options;
    options.logShards = workerCount();
    state_record_opened opened = openStateRecord(directory, hooks, options);
    if (!opened.record) fatal("Failed to load states: %s", opened.failure);
    if (!opened.unrecordable.empty()) {
        logLine(
            "Cannot record changes: %s; serving the recorded states, changes refused until "
            "there is room",
            opened.unrecordable);
    }
    for (const webhook& hook : hooks) hook.SwitchStates->record = opened.record.get();
    return std::move(opened.record);
}

void logRecordFailure(const webhook& hook, std::error_code error) {
    logLine("Failed to record state for '%s': %v", hook.Name, error);
}

void refuseUnrecordedChange(const webhook& hook, std::error_code error, answer_value& answer) {
    metrics::countRecordRefused();
    logRecordFailure(hook, error);
    writePlainTextError(answer, 503, "Failed to record state");
}

}  // namespace corvane
