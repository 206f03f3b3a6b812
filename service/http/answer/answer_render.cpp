// The bytes of an answer head, appended to a reused output buffer without temporary strings.
#include "service/http/answer/answer_render.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>

namespace corvane {

// Literal texts with their lengths known where they are appended: no strlen per field.
using namespace std::string_view_literals;

std::string_view reasonPhrase(unsigned status) {
    namespace http = boost::beast::http;
    const http::status known = http::int_to_status(status);
    if (known == http::status::unknown) return "Unknown";
    const auto reason = http::obsolete_reason(known);
    return {reason.data(), reason.size()};
}

namespace {

// One field line, left out when its value is empty. `nameAndColon` ends in ": ".
void appendFieldIfSet(std::string& out, std::string_view nameAndColon, std::string_view value) {
    if (value.empty()) return;
    out.append(nameAndColon);
    out.append(value);
    out.append("\r\n"sv);
}

}  // namespace

// Flattened: every answer passes here, and its appends, called out of line, cost more than the
// fields they write.
[[gnu::flatten]] void appendAnswerHead(std::string& out, const answer_head& head,
                                       std::size_t contentLength, connection_header connection,
                                       std::string_view date, const answer_tags& tags) {
    char digits[24];
    out.append("HTTP/1.1 "sv);
    out.append(digits, std::to_chars(digits, digits + sizeof digits, head.status).ptr);
    out.push_back(' ');
    out.append(reasonPhrase(head.status));
    out.append("\r\n"sv);
    appendFieldIfSet(out, "Location: "sv, head.location);
    appendFieldIfSet(out, "Content-Type: "sv, head.contentType);
    if (head.noSniff) out.append("X-Content-Type-Options: nosniff\r\n"sv);
    appendFieldIfSet(out, "Retry-After: "sv, head.retryAfter);
    appendFieldIfSet(out, "ETag: "sv, tags.entityTag);
    appendFieldIfSet(out, "Last-Modified: "sv, tags.lastModified);
    appendFieldIfSet(out, "Preference-Applied: "sv, tags.preferenceApplied);
    out.append("Date: "sv);
    out.append(date);
    out.append("\r\n"sv);
    // A 304 has no body; its Content-Length could only repeat the 200's, so it is left out.
    if (head.status != 304) {
        out.append("Content-Length: "sv);
        out.append(digits, std::to_chars(digits, digits + sizeof digits, contentLength).ptr);
        out.append("\r\n"sv);
    }
    switch (connection) {
        case connection_header::none:
            break;
        case connection_header::keep_alive:
            out.append("Connection: keep-alive\r\n"sv);
            break;
        case connection_header::close:
            out.append("Connection: close\r\n"sv);
            break;
    }
    out.append("\r\n"sv);
}

}  // namespace corvane
