// The per-hook request handler: key check first, then dispatch by method.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "service/http/exchange.hpp"
#include "service/states/momentary_take.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// Holds its own unchanging copy of one hook record, and the store marks its read and write
// paths share (copies of a handler share them too).
struct webhook_handler {
    webhook hook;
    std::shared_ptr<momentary_stores> stores;
    boost::asio::awaitable<void> operator()(answer_value& answer, request& req) const;
};

webhook_handler makeWebhookHandler(webhook hook);

}  // namespace corvane
