// The state record as the service uses it: the hooks take back their recorded states before
// serving, and a change the record cannot take is refused.
#pragma once

#include <span>
#include <string>
#include <system_error>

#include "service/http/exchange.hpp"
#include "service/states/state_record.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// Opens the record in `directory`, restores each hook's states from it and points the hooks'
// state arrays at it; a record that cannot be opened or read is a fatal start-up failure.
// Ignores SIGXFSZ first, so that a file size limit fails an append instead of the process.
// The handle must outlive every request; closing it syncs the record.
state_record_handle openDurableStates(const std::string& directory, std::span<const webhook> hooks);

// The log line of a change of the hook that could not be recorded; never names the key.
void logRecordFailure(const webhook& hook, std::error_code error);

// Refuses a change that could not be recorded: the log line and the 503 answer.
void refuseUnrecordedChange(const webhook& hook, std::error_code error, answer_value& answer);

}  // namespace corvane
