// The read path: an authenticated GET answers the hook's states, taking its momentary values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "service/http/exchange.hpp"
#include "service/states/switch_bank.hpp"

namespace corvane {

// How a read was asked for.
enum class read_kind {
    take,  // GET with the secret key: momentary values are taken
    peek,  // GET with the peek key: the same body, nothing taken
    head,  // HEAD with either key: an empty 200, nothing taken
};

// Puts the bank's body into the answer, tagged with the version it reports, with the take of
// its momentary values when there is one (settled by settleAnswer after the delivery); a read
// or take the store refuses gets the 503. A request whose If-None-Match names the current tag
// gets a 304 that takes nothing, unless it would take a momentary value; with a wait preference
// it asks instead (answer.wait) to be held until the states change. A read the bank's store has
// not decided yet is handed back: awaitWebhookRead answers it.
std::optional<bank_read> webhookRead(switch_bank& bank, std::string_view hookName,
                                     answer_value& answer, const request& req = request{},
                                     read_kind kind = read_kind::take);

// Answers a read that webhookRead handed back once the bank's store has decided it, without
// blocking the loop.
boost::asio::awaitable<void> awaitWebhookRead(switch_bank& bank, std::string_view hookName,
                                              answer_value& answer, const request& req,
                                              read_kind kind, bank_read got);

}  // namespace corvane
