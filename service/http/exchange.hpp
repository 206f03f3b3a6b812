// What a handler sees of one exchange: the request it reads and the answer value it fills.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "service/http/answer/answer_head.hpp"
#include "service/http/answer/http_date.hpp"
#include "service/http/answer/redirect_location.hpp"
#include "service/http/waiting/wait_request.hpp"
#include "service/states/entity_tag.hpp"
#include "service/states/rendered_body.hpp"
#include "service/states/switch_bank.hpp"

namespace corvane {

// One piece of a request body: data, the end of the body, or a read failure.
struct body_chunk {
    std::error_code error;  // set when reading the body failed
    std::string_view data;  // valid until the next read
    bool end = false;       // no more data follows
};

// The body as a stream, read from its start as far as a handler needs.
struct body_source {
    std::function<boost::asio::awaitable<body_chunk>()> next;
    // The next piece when it can be had without waiting, from bytes already read; nothing when
    // only `next` can give it. Unset: every piece comes from `next`.
    std::function<std::optional<body_chunk>()> ready;
};

// The parts of a request that handlers read.
struct request {
    std::string_view method;    // as sent, compared case-sensitively
    std::string_view target;    // the raw request target
    std::string_view rawQuery;  // the target after its first "?", empty when there is none
    body_source* body = nullptr;
    // Conditional and waiting GETs: the joined If-None-Match, If-Modified-Since and Prefer
    // values, empty if absent.
    std::string_view ifNoneMatch;
    std::string_view ifModifiedSince;
    std::string_view prefer;
    // Set when this request has been held already: it is answered now, whatever its tag.
    const wait_request* waited = nullptr;
};

// One request's answer, filled by the handler and sent by the connection once it returns.
struct answer_value {
    answer_head head;
    // Owned by the connection and reused, so a body of a size seen before allocates nothing.
    std::string body;
    // When set, the body sent instead of `body`: a hook's rendered states, shared by the answers
    // of every connection until the states change.
    std::shared_ptr<const rendered_body> sharedBody;
    // When set, a redirect's Location, produced piece by piece as it is sent; must outlive the
    // send.
    const redirect_location* redirect = nullptr;
    // The body is the HTML link to the redirect's Location, produced piece by piece as well.
    bool redirectLink = false;
    bool written = false;  // false: the connection sends an empty 200 answer
    bool close = false;    // the connection closes after this answer
    // An authenticated GET's answer, whose failed delivery is logged.
    bool read = false;
    std::string_view hookName;  // a read answer's hook, for the lines its settling logs
    // What the GET took out of its hook's momentary switches: settled by settleAnswer once the
    // delivery has ended.
    std::optional<pending_take> take;
    // The ETag, Last-Modified and Preference-Applied fields of a read answer, and the storage
    // of the tag and the time.
    answer_tags tags;
    entity_tag tag;
    std::array<char, httpDateLength> lastModified{};
    // Set by a read that asks to be held until its hook changes; the connection then waits and
    // has the request answered again instead of sending this answer.
    wait_request wait;
};

// The length of the answer's body, whichever form it has.
std::size_t answerBodyLength(const answer_value& answer);

// Settles the answer once its delivery has ended (deliveryError empty: the peer acknowledged
// every byte of an answer with a take, or took every byte of one without): a take is dropped or
// its values given back, and a read answer's failure is logged ("Failed to send response: %v")
// once its values are back.
void settleAnswer(answer_value& answer, std::error_code deliveryError);

// Clears the answer for the next request, keeping the body's storage.
void clearAnswer(answer_value& answer);

// Starts the answer with this head and an empty body; returns the body to append to.
std::string& startAnswer(answer_value& answer, const answer_head& head);

// The content type of plain-text answers: switch states and error messages.
inline constexpr std::string_view plainTextType = "text/plain; charset=utf-8";

// The plain-text error answer: the message and a line feed, as text/plain with nosniff.
void writePlainTextError(answer_value& answer, unsigned status, std::string_view message);

// The log line of a change of the hook that could not be recorded; never names the key.
void logRecordFailure(std::string_view hookName, std::error_code error);

// Refuses a change that could not be recorded: the log line and the 503 answer.
void refuseUnrecordedChange(std::string_view hookName, std::error_code error, answer_value& answer);

// The 404 answer, the same for a path without a route and for a failed key check.
void writeNotFound(answer_value& answer);

}  // namespace corvane
