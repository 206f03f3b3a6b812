// The read path: an authenticated GET answers the hook's states and takes its momentary values,
// which its send then either delivers or gives back.
#pragma once

#include <system_error>

#include "service/http/exchange.hpp"
#include "service/states/momentary_take.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {

// Puts the states' body into the answer. For a hook with momentary switches, the body and the
// take of each momentary value (the switch reads 0 from then on) are one span under the hook's
// lock; the take is left in answer.taken for finishRead.
void webhookRead(const webhook& hook, momentary_stores& stores, answer_value& answer,
                 const request& req);

// Settles a read answer once its send has ended: success drops what was taken; a failure is
// logged ("Failed to send response: %v") and each taken value goes back into its switch unless
// a POST has stored there since. Does nothing for an answer that is not a read's.
void finishRead(momentary_take& taken, std::error_code sendError);

}  // namespace corvane
