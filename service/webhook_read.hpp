// The read path: an authenticated GET answers the hook's states and takes its momentary values,
// which its send then either delivers or gives back.
#pragma once

#include <system_error>

#include "service/exchange.hpp"
#include "service/momentary_take.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// How a read was asked for.
enum class read_kind {
    take,  // GET with the secret key: momentary values are taken
    peek,  // GET with the peek key: the same body, nothing taken
    head,  // HEAD with either key: an empty 200, nothing taken
};

// Puts the states' body into the answer, tagged with the states' version. For a hook with
// momentary switches, the body and the take of each momentary value (the switch reads 0 from
// then on) are one span under the hook's lock; the take is left in answer.taken for finishRead.
// A request whose If-None-Match names the current tag gets a 304 that takes nothing, unless it
// would take a momentary value; with a wait preference it asks instead (answer.wait) to be held
// until the states change.
void webhookRead(const webhook& hook, momentary_stores& stores, answer_value& answer,
                 const request& req, read_kind kind = read_kind::take);

// Settles a read answer once its send has ended: success drops what was taken; a failure is
// logged ("Failed to send response: %v") and each taken value goes back into its switch unless
// a POST has stored there since. Does nothing for an answer that is not a read's.
void finishRead(momentary_take& taken, std::error_code sendError);

}  // namespace corvane
