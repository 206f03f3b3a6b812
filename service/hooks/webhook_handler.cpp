// The per-hook request handler: the key check, then the read or write path by method.
#include "service/hooks/webhook_handler.hpp"

#include <utility>

#include "cmd/corvane-server/log.hpp"
#include "service/hooks/query.hpp"
#include "service/hooks/webhook_read.hpp"
#include "service/hooks/webhook_write.hpp"

namespace corvane {

boost::asio::awaitable<void> webhook_handler::operator()(answer_value& answer, request& req) const {
    const std::optional<std::string> provided = firstQueryValue(req.rawQuery, "key");
    if (!provided) {
        logLine("No key found for webhook: %s", hook.Name);
        writeNotFound(answer);
        co_return;
    }
    if (!keyMatches(*provided, hook.SecretKey)) {
        logLine("Failed to authenticate request for webhook: %s", hook.Name);
        writeNotFound(answer);
        co_return;
    }
    if (req.method == "GET") {
        webhookRead(hook, *stores, answer, req);
    } else if (req.method == "POST") {
        co_await webhookWrite(hook, *stores, answer, req);
    }
    // Any other method: nothing written, so the connection sends its empty 200 answer.
}

webhook_handler makeWebhookHandler(webhook hook) {
    auto stores = std::make_shared<momentary_stores>(makeMomentaryStores(hook));
    return webhook_handler{std::move(hook), std::move(stores)};
}

}  // namespace corvane
