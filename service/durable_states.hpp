// Start-up of the state record: the hooks take back their recorded states before serving.
#pragma once

#include <span>
#include <string>

#include "webhooks/state_record.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// Opens the record in `directory`, restores each hook's states from it and points the hooks'
// state arrays at it; a record that cannot be opened or read is a fatal start-up failure.
// Ignores SIGXFSZ first, so that a file size limit fails an append instead of the process.
// The handle must outlive every request; closing it syncs the record.
state_record_handle openDurableStates(const std::string& directory, std::span<const webhook> hooks);

}  // namespace corvane
