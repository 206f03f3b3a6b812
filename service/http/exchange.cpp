// Filling an answer value, and the plain-text error answers of the router, key check and write
// path.
#include "service/http/exchange.hpp"

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "service/http/answer/redirect_body.hpp"
#include "service/states/store_errors.hpp"

namespace corvane {

std::size_t answerBodyLength(const answer_value& answer) {
    // The order is the precedence of the forms: a shared body hides the other two, and a redirect
    // counts only when its link is wanted. Otherwise the length is that of the plain body.
    if (answer.sharedBody) return answer.sharedBody->size();
    if (answer.redirect && answer.redirectLink) return redirectBodyLength(*answer.redirect);
    return answer.body.size();
}

void clearAnswer(answer_value& answer) {
    answer.head = answer_head{};
    answer.body.clear();
    answer.sharedBody.reset();
    answer.redirect = nullptr;
    answer.redirectLink = false;
    answer.written = false;
    answer.close = false;
    // A wait is asked for by its bank alone; makeWaitRequest sets every other field.
    answer.wait.bank.reset();
    answer.tags = answer_tags{};
    answer.read = false;
    answer.hookName = {};
    // Drops a take without settling it, so settleAnswer has to run before the answer is cleared.
    answer.take.reset();
}

void settleAnswer(answer_value& answer, std::error_code deliveryError) {
    std::error_code recordError;
    if (answer.take) {
        recordError = switch_bank::settle(
            std::move(*answer.take), deliveryError ? delivery::failed : delivery::acknowledged);
        // Moving the value out leaves the optional engaged; without this reset a second call would
        // settle the same take again.
        answer.take.reset();
    }
    // Past this point the answer is a read whose delivery failed. The settling error was kept so
    // that its line follows the delivery line.
    if (!deliveryError || !answer.read) return;
    logLine("Failed to send response: %v", deliveryError);
    if (recordError) logRecordFailure(answer.hookName, recordError);
}

void logRecordFailure(std::string_view hookName, std::error_code error) {
    logLine("Failed to record state for '%s': %v", hookName, error);
}

void refuseUnrecordedChange(std::string_view hookName, std::error_code error,
                            answer_value& answer) {
    // Counted before the branch, so both kinds of refusal are included.
    metrics::countRecordRefused();
    if (storeRefusesForNow(error)) {
        // The store logs the episode once; the client may ask again shortly.
        std::string& body = startAnswer(answer, {503, plainTextType, true, {}, "1"});
        body.append("States unavailable: ");
        body.append(error.message());
        body.push_back('\n');
        return;
    }
    logRecordFailure(hookName, error);
    writePlainTextError(answer, 503, "Failed to record state");
}

// Calling this again replaces a half-filled answer, as an error path needs: a leftover shared body
// or redirect would win over the new text in answerBodyLength. The take, read, hookName, close and
// wait fields stay, so an error answer still settles what the read took.
std::string& startAnswer(answer_value& answer, const answer_head& head) {
    answer.head = head;
    answer.tags = answer_tags{};
    answer.written = true;
    answer.body.clear();
    answer.sharedBody.reset();
    answer.redirect = nullptr;
    answer.redirectLink = false;
    return answer.body;
}

// The message must not be a view into answer.body, which is emptied before the message is
// appended.
void writePlainTextError(answer_value& answer, unsigned status, std::string_view message) {
    std::string& body = startAnswer(answer, {status, plainTextType, true, {}, {}});
    body.append(message);
    body.push_back('\n');
}

void writeNotFound(answer_value& answer) {
    writePlainTextError(answer, 404, "404 page not found");
}

}  // namespace corvane
