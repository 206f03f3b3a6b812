// The read path as the handler takes it, for tests: a read the bank's store leaves pending is
// awaited on an io_context of its own.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "service/hooks/webhook_read.hpp"
#include "tests/support/run_task.hpp"

namespace corvane::testing {

inline void webhookReadDecided(switch_bank& bank, std::string_view hookName, answer_value& answer,
                               const request& req = request{}, read_kind kind = read_kind::take) {
    if (std::optional<bank_read> undecided = webhookRead(bank, hookName, answer, req, kind))
        runTask(awaitWebhookRead(bank, hookName, answer, req, kind, std::move(*undecided)));
}

}  // namespace corvane::testing
