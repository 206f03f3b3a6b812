// The per-hook request handler: the key check, then the read or write path by method.
#include "service/webhook_handler.hpp"

#include <utility>

#include "cmd/corvane-server/log.hpp"
#include "service/key_grant.hpp"
#include "service/query.hpp"
#include "service/webhook_read.hpp"
#include "service/webhook_write.hpp"

namespace corvane {

boost::asio::awaitable<void> webhook_handler::operator()(answer_value& answer, request& req) const {
    const std::optional<std::string> provided = firstQueryValue(req.rawQuery, "key");
    if (!provided) {
        logLine("No key found for webhook: %s", hook.Name);
        writeNotFound(answer);
        co_return;
    }
    const key_grant grant = keyGrant(*provided, hook);
    if (grant == key_grant::none) {
        logLine("Failed to authenticate request for webhook: %s", hook.Name);
        writeNotFound(answer);
        co_return;
    }
    const bool peek = grant == key_grant::peek;
    if (req.method == "GET") {
        webhookRead(hook, *stores, answer, req, peek ? read_kind::peek : read_kind::take);
    } else if (req.method == "HEAD") {
        webhookRead(hook, *stores, answer, req, read_kind::head);
    } else if (req.method == "POST") {
        if (peek) {
            // The body stays unread: the connection drains or closes as after any early answer.
            logLine("Refused a write with the read-only key for webhook: %s", hook.Name);
            writePlainTextError(answer, 403, readOnlyKeyMessage);
            co_return;
        }
        co_await webhookWrite(hook, *stores, answer, req);
    }
    // Any other method: nothing written, so the connection sends its empty 200 answer.
}

webhook_handler makeWebhookHandler(webhook hook) {
    auto stores = std::make_shared<momentary_stores>(makeMomentaryStores(hook));
    return webhook_handler{std::move(hook), std::move(stores)};
}

}  // namespace corvane
