// The write path: an authenticated POST stores the first JSON value of its body over the states.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "service/http/exchange.hpp"
#include "service/states/switch_bank.hpp"

namespace corvane {

// Reads the body as a stream; stores acceptable elements by position once the whole first
// value is read and well-formed (a store the bank's store refuses gets the 503); logs and answers
// 400 "Failed to parse json" on any error of the body.
boost::asio::awaitable<void> webhookWrite(switch_bank& bank, std::string_view hookName,
                                          answer_value& answer, request& req);

}  // namespace corvane
