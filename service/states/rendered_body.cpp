// Choosing where a shared body lies: a sealed memory file for long ones, else a string.
#include "service/states/rendered_body.hpp"

#include <utility>

namespace corvane {

std::shared_ptr<const rendered_body> keepRenderedBody(std::string text) {
    auto body = std::make_shared<rendered_body>();
    // A refused memory file (no memfd, no sealing, no descriptor left) leaves the text in use.
    if (text.size() >= sealedBodyLength) body->file = sealInMemfd(text);
    if (!body->file) body->text = std::move(text);
    return body;
}

}  // namespace corvane
