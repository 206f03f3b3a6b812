// The state record as the service opens it at start-up.
#include "service/states/durable_states.hpp"

#include <csignal>

#include "base/log.hpp"

namespace corvane {

state_record_handle openDurableStates(const std::string& directory,
                                      std::span<const std::shared_ptr<switch_bank>> banks,
                                      std::size_t logs) {
    std::signal(SIGXFSZ, SIG_IGN);
    // A record written with another count of logs reads the same.
    state_record_options options;
    options.logShards = logs;
    state_record_opened opened = openStateRecord(directory, banks, options);
    if (!opened.record) fatal("Failed to load states: %s", opened.failure);
    if (!opened.unrecordable.empty()) {
        logLine(
            "Cannot record changes: %s; serving the recorded states, changes refused until "
            "there is room",
            opened.unrecordable);
    }
    return std::move(opened.record);
}

}  // namespace corvane
