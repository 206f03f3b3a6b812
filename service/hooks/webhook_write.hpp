// The write path: an authenticated POST stores the first JSON value of its body over the states.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "service/http/exchange.hpp"
#include "service/states/momentary_take.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// Reads the body as a stream; stores acceptable elements by position once the whole first
// value is read and well-formed, noting the store for the hook's momentary switches; logs and
// answers 400 "Failed to parse json" on any error.
boost::asio::awaitable<void> webhookWrite(const webhook& hook, momentary_stores& stores,
                                          answer_value& answer, request& req);

}  // namespace corvane
