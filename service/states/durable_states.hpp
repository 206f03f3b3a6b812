// The state record as the service opens it: the banks take back their recorded states before
// serving, and have it as their store from then on.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "service/states/record/state_record.hpp"
#include "service/states/switch_bank.hpp"

namespace corvane {

// Opens the record in `directory` and gives it to each bank as its store, which restores the
// bank's states from it; a record that cannot be opened or read is a fatal start-up failure. One
// that was read but has no room for this run's changes is served, with a log line saying why.
// Ignores SIGXFSZ first, so that a file size limit fails an append instead of the process.
// `logs` is the number of logs appended side by side: one per worker, as each worker appends for
// the hooks it serves. The handle must outlive every request; closing it syncs the record.
state_record_handle openDurableStates(const std::string& directory,
                                      std::span<const std::shared_ptr<switch_bank>> banks,
                                      std::size_t logs);

}  // namespace corvane
