// The state record as the service opens it at start-up.
#include "service/states/durable_states.hpp"

#include <csignal>

#include "cmd/corvane-server/log.hpp"

namespace corvane {

state_record_handle openDurableStates(const std::string& directory,
                                      std::span<const std::shared_ptr<switch_bank>> banks) {
    std::signal(SIGXFSZ, SIG_IGN);
    state_record_opened opened = openStateRecord(directory, banks);
    if (!opened.record) fatal("Failed to load states: %s", opened.failure);
    for (const auto& bank : banks) bank->recordTo(opened.record.get());
    return std::move(opened.record);
}

}  // namespace corvane
