// A bank's read and store as the service makes them, for tests: one the bank's store leaves
// pending is awaited, as a request awaits it, on an io_context of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "service/states/switch_bank.hpp"
#include "tests/support/run_task.hpp"

namespace corvane::testing {

inline bank_read readDecided(switch_bank& bank, std::string& ownBody,
                             read_mode mode = read_mode::take, std::string_view ifNoneMatch = {}) {
    bank_read got = bank.read(ownBody, mode, ifNoneMatch);
    if (got.pending.ticket) runTask(awaitRead(bank, got, ownBody, mode, ifNoneMatch));
    return got;
}

inline std::error_code storeDecided(switch_bank& bank,
                                    std::span<const std::optional<std::int64_t>> elements) {
    const bank_change change = bank.store(elements);
    if (!change.pending) return change.error;
    std::error_code decided;
    runTask(
        [&]() -> boost::asio::awaitable<void> { decided = co_await awaitStore(bank, change); }());
    return decided;
}

}  // namespace corvane::testing
