// The body an answer value sends, whole, whether owned, shared or a redirect made as it is sent.
#pragma once

#include <unistd.h>

#include <string>

#include "service/http/answer/redirect_body.hpp"
#include "service/http/exchange.hpp"

namespace corvane::testing {

// The bytes of a shared body, read back from its memory file when it lies in one.
inline std::string renderedText(const rendered_body& body) {
    if (!body.file) return body.text;
    std::string text(body.file->size, '\0');
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t got =
            ::pread(body.file->fd(), text.data() + at, text.size() - at, static_cast<off_t>(at));
        if (got <= 0) return "(unreadable memory file)";
        at += static_cast<std::size_t>(got);
    }
    return text;
}

inline std::string answerText(const answer_value& answer) {
    if (answer.sharedBody) return renderedText(*answer.sharedBody);
    if (answer.redirect && answer.redirectLink) return redirectBody(locationText(*answer.redirect));
    return answer.body;
}

}  // namespace corvane::testing
