// The plain-text error answers shared by the router, the key check and the write path.
#include "service/exchange.hpp"

#include <string>

namespace corvane {

namespace {

// The body is the message and a line feed.
void writePlainText(answer_writer& answer, unsigned status, std::string_view body) {
    answer.head = answer_head{status, plainTextType, true};
    answer.write(body);
}

}  // namespace

void writePlainTextError(answer_writer& answer, unsigned status, std::string_view message) {
    std::string body;
    body.reserve(message.size() + 1);
    body.append(message);
    body.push_back('\n');
    writePlainText(answer, status, body);
}

void writeNotFound(answer_writer& answer) {
    // Built once: every failed key check answers it, so it is on a hot path.
    writePlainText(answer, 404, "404 page not found\n");
}

}  // namespace corvane
