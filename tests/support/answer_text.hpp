// The body an answer value sends, whole, whether owned, shared or a redirect made as it is sent.
#pragma once

#include <string>

#include "service/exchange.hpp"
#include "service/redirect_body.hpp"

namespace corvane::testing {

inline std::string answerText(const answer_value& answer) {
    if (answer.sharedBody) return *answer.sharedBody;
    if (!answer.redirectLink.empty()) return redirectBody(answer.redirectLink);
    return answer.body;
}

}  // namespace corvane::testing
