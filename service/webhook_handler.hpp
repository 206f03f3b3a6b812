// The per-hook request handler: key check first, then dispatch by method.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "service/exchange.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// Holds its own unchanging copy of one hook record.
struct webhook_handler {
    webhook hook;
    boost::asio::awaitable<void> operator()(answer_writer& answer, request& req) const;
};

webhook_handler makeWebhookHandler(webhook hook);

}  // namespace corvane
