// Start-up of the state record: open, restore, then hand the record to each hook's states.
#include "service/durable_states.hpp"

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

}  // namespace corvane
