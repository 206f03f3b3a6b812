// The per-hook request handler: key check first, then dispatch by method.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "service/http/exchange.hpp"
#include "service/states/switch_bank.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// Holds its own unchanging copy of one hook's definition and the hook's bank (copies of a
// handler share the bank).
struct webhook_handler {
    webhook hook;
    std::shared_ptr<switch_bank> bank;
    boost::asio::awaitable<void> operator()(answer_value& answer, request& req) const;
};

// A handler with a fresh bank of the hook's NumSwitches zeros. Throws std::bad_alloc or
// std::length_error when the bank cannot be had, std::out_of_range for a momentary index outside
// the switches.
webhook_handler makeWebhookHandler(webhook hook);

// The text of the 403 answer to a POST with a hook's peek key, which only reads.
inline constexpr std::string_view readOnlyKeyMessage = "403 read-only key";

}  // namespace corvane
