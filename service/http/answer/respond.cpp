// The answers a route decision gets, decided without a socket.
#include "service/http/answer/respond.hpp"

#include <string>

namespace corvane {

namespace {

constexpr std::string_view redirectType = "text/html; charset=utf-8";

// GET and HEAD get 301. Other methods get 308, which clients follow with the same method and
// body: after a 301 they turn a POST into a GET, report success and lose the write.
// The Location and the body are made as they are sent: escaped, a long target would otherwise be
// held several times over by a connection whose client does not read.
void writeRedirect(answer_value& answer, std::string_view method,
                   const redirect_location& location) {
    if (method != "GET" && method != "HEAD") {
        startAnswer(answer, answer_head{308, {}, false, {}, {}});
        answer.redirect = &location;
        return;
    }
    // HEAD gets the same head as GET, Content-Length included; the connection sends no body.
    startAnswer(answer, answer_head{301, redirectType, false, {}, {}});
    answer.redirect = &location;
    answer.redirectLink = true;
}

}  // namespace

void respondWithoutHandler(const route_decision& decision, const request& req, bool http10,
                           answer_value& answer) {
    switch (decision.kind) {
        case route_kind::handler:
            break;
        case route_kind::not_found:
            writeNotFound(answer);
            break;
        case route_kind::redirect:
            writeRedirect(answer, req.method, decision.location);
            break;
        case route_kind::star_options:
            startAnswer(answer, answer_head{});
            break;
        case route_kind::star_bad:
            startAnswer(answer, answer_head{400, {}, false, {}, {}});
            answer.close = !http10;
            break;
        case route_kind::bad_request:
            writeOwnError(answer, 400);
            break;
    }
}

void writeOwnError(answer_value& answer, unsigned status) {
    std::string message = std::to_string(status);
    message += ' ';
    message += reasonPhrase(status);
    writePlainTextError(answer, status, message);
    answer.close = true;
}

connection_header connectionAfter(const request_framing& framing, const answer_value& answer) {
    bool keepAlive = framing.keepAlive && !answer.close;
    if (keepAlive && !framing.bodyDone) {
        if (framing.awaitsContinue) keepAlive = false;
        if (framing.bodyRemaining && *framing.bodyRemaining > drainLimit) keepAlive = false;
    }
    if (!keepAlive) return connection_header::close;
    return framing.http10 ? connection_header::keep_alive : connection_header::none;
}

}  // namespace corvane
