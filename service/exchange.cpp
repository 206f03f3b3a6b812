// The plain-text error answer shared by the router, the key check and the write path.
#include "service/exchange.hpp"

#include <string>

namespace corvane {

void writePlainTextError(answer_writer& answer, unsigned status, std::string_view message) {
    answer.head = answer_head{status, "text/plain; charset=utf-8", true};
    std::string body;
    body.reserve(message.size() + 1);
    body.append(message);
    body.push_back('\n');
    answer.write(body);
}

}  // namespace corvane
