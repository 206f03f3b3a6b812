// The per-hook request handler: the key check, then the read or write path by method.
#include "service/hooks/webhook_handler.hpp"

#include <stdexcept>
#include <utility>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "service/hooks/key_grant.hpp"
#include "service/hooks/query.hpp"
#include "service/hooks/webhook_read.hpp"
#include "service/hooks/webhook_write.hpp"

namespace corvane {

namespace {

boost::asio::awaitable<void> answeredAlready() {
    co_return;
}

}  // namespace

// Not a coroutine itself: the read or write path's awaitable is handed on, so that a request
// that waits for its bank's store holds no frame of the handler's.
boost::asio::awaitable<void> webhook_handler::operator()(answer_value& answer, request& req) const {
    // Compared still encoded: no copy of the key is made.
    const std::optional<std::string_view> provided = firstRawQueryValue(req.rawQuery, "key");
    if (!provided) {
        logLine("No key found for webhook: %s", hook.Name);
        metrics::countKeyRefusal(metrics::key_refusal::none);
        writeNotFound(answer);
        return answeredAlready();
    }
    const key_grant grant = keyGrant(*provided, hook);
    if (grant == key_grant::none) {
        logLine("Failed to authenticate request for webhook: %s", hook.Name);
        metrics::countKeyRefusal(metrics::key_refusal::wrong);
        writeNotFound(answer);
        return answeredAlready();
    }
    if (!bank) throw std::logic_error("webhook '" + hook.Name + "' has no switch bank");
    const bool peek = grant == key_grant::peek;
    if (req.method == "GET" || req.method == "HEAD") {
        const read_kind kind = req.method == "HEAD" ? read_kind::head
                               : peek               ? read_kind::peek
                                                    : read_kind::take;
        // Decided at once unless the store holds it (in memory only, a read never waits).
        if (std::optional<bank_read> undecided = webhookRead(*bank, hook.Name, answer, req, kind))
            return awaitWebhookRead(*bank, hook.Name, answer, req, kind, std::move(*undecided));
    } else if (req.method == "POST") {
        if (peek) {
            // The body stays unread: the connection drains or closes as after any early answer.
            logLine("Refused a write with the read-only key for webhook: %s", hook.Name);
            writePlainTextError(answer, 403, readOnlyKeyMessage);
            return answeredAlready();
        }
        return webhookWrite(*bank, hook.Name, answer, req);
    }
    // Any other method: nothing written, so the connection sends its empty 200 answer.
    return answeredAlready();
}

webhook_handler makeWebhookHandler(webhook hook) {
    auto bank = switch_bank::make(hook.Path, static_cast<std::size_t>(hook.NumSwitches),
                                  hook.MomentarySwitches);
    return webhook_handler{std::move(hook), std::move(bank)};
}

}  // namespace corvane
