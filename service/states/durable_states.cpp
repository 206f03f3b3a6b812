// The state record as the service uses it: opened and restored at start-up, refusals of changes.
#include "service/states/durable_states.hpp"

#include <csignal>

#include "cmd/corvane-server/log.hpp"

namespace corvane {

state_record_handle openDurableStates(const std::string& directory,
                                      std::span<const webhook> hooks) {
    std::signal(SIGXFSZ, SIG_IGN);
    state_record_opened opened = openStateRecord(directory, hooks);
    if (!opened.record) fatal("Failed to load states: %s", opened.failure);
    for (const webhook& hook : hooks) hook.SwitchStates->record = opened.record.get();
    return std::move(opened.record);
}

void logRecordFailure(const webhook& hook, std::error_code error) {
    logLine("Failed to record state for '%s': %v", hook.Name, error);
}

void refuseUnrecordedChange(const webhook& hook, std::error_code error, answer_value& answer) {
    logRecordFailure(hook, error);
    writePlainTextError(answer, 503, "Failed to record state");
}

}  // namespace corvane
