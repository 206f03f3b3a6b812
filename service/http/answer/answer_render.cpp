// The bytes of an answer head, appended to a reused output buffer without temporary strings.
#include "service/http/answer/answer_render.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>

namespace corvane {

std::string_view reasonPhrase(unsigned status) {
    namespace http = boost::beast::http;
    const http::status known = http::int_to_status(status);
    if (known == http::status::unknown) return "Unknown";
    const auto reason = http::obsolete_reason(known);
    return {reason.data(), reason.size()};
}

void appendAnswerHead(std::string& out, const answer_head& head, std::size_t contentLength,
                      connection_header connection, std::string_view date,
                      const answer_tags& tags) {
    char digits[24];
    out.append("HTTP/1.1 ");
    out.append(digits, std::to_chars(digits, digits + sizeof digits, head.status).ptr);
    out.push_back(' ');
    out.append(reasonPhrase(head.status));
    out.append("\r\n");
    if (!head.location.empty()) {
        out.append("Location: ");
        out.append(head.location);
        out.append("\r\n");
    }
    if (!head.contentType.empty()) {
        out.append("Content-Type: ");
        out.append(head.contentType);
        out.append("\r\n");
    }
    if (head.noSniff) out.append("X-Content-Type-Options: nosniff\r\n");
    if (!head.retryAfter.empty()) {
        out.append("Retry-After: ");
        out.append(head.retryAfter);
        out.append("\r\n");
    }
    if (!tags.entityTag.empty()) {
        out.append("ETag: ");
        out.append(tags.entityTag);
        out.append("\r\n");
    }
    if (!tags.preferenceApplied.empty()) {
        out.append("Preference-Applied: ");
        out.append(tags.preferenceApplied);
        out.append("\r\n");
    }
    out.append("Date: ");
    out.append(date);
    out.append("\r\n");
    // A 304 has no body; its Content-Length could only repeat the 200's, so it is left out.
    if (head.status != 304) {
        out.append("Content-Length: ");
        out.append(digits, std::to_chars(digits, digits + sizeof digits, contentLength).ptr);
        out.append("\r\n");
    }
    switch (connection) {
        case connection_header::none:
            break;
        case connection_header::keep_alive:
            out.append("Connection: keep-alive\r\n");
            break;
        case connection_header::close:
            out.append("Connection: close\r\n");
            break;
    }
    out.append("\r\n");
}

}  // namespace corvane
