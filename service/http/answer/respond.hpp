// Turning a route decision into an answer value, and whether the connection goes on after it.
#pragma once

#include <cstdint>
#include <optional>

#include "service/http/answer/answer_render.hpp"
#include "service/http/exchange.hpp"
#include "service/http/router.hpp"

namespace corvane {

// Fills the answer for every decision but a handler's, which it leaves alone (the connection
// awaits the hook's handler itself, without a coroutine between): a redirect, the 404, or the
// server's own answers to "*" and to a target it cannot route. The decision must outlive the
// answer's send (a redirect's Location points into it).
void respondWithoutHandler(const route_decision& decision, const request& req, bool http10,
                           answer_value& answer);

// The server's own answer to a request it cannot take ("400 Bad Request", "431 ..."): plain
// text, and the connection closes after it.
void writeOwnError(answer_value& answer, unsigned status);

// What the connection knows of the request when the answer's head is rendered.
struct request_framing {
    bool keepAlive = false;  // the request allows another one on the connection
    bool http10 = false;
    bool bodyDone = true;         // the body has been read to its end
    bool awaitsContinue = false;  // the client waits for a "100 Continue" that was not sent
    std::optional<std::uint64_t> bodyRemaining;  // the known length of the unread body
};

// A body the handler left unread is read and dropped up to this much; past it the connection
// closes.
inline constexpr std::uint64_t drainLimit = 256 * 1024;

// Whether another request follows on the connection, as the answer's Connection header says:
// not after an answer that closes, nor while the client may or may not still send its body,
// nor before an unread body longer than the drain limit.
connection_header connectionAfter(const request_framing& framing, const answer_value& answer);

}  // namespace corvane
