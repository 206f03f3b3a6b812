// Turning an answer's status, headers and length into the bytes of an HTTP/1.1 head.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// What the Connection header of an answer says, if anything.
enum class connection_header { none, keep_alive, close };

// Everything the head of one answer carries.
struct answer_fields {
    unsigned status = 200;
    std::string_view contentType{};  // empty: no Content-Type header
    bool noSniff = false;            // X-Content-Type-Options: nosniff
    std::string_view location{};     // empty: no Location header
    std::size_t contentLength = 0;
    connection_header connection = connection_header::none;
};

// The reason phrase of a status code, such as "Not Found"; "Unknown" for codes without one.
std::string_view reasonPhrase(unsigned status);

// Appends the status line, the headers (Date carrying the given value) and the blank line.
void appendAnswerHead(std::string& out, const answer_fields& fields, std::string_view date);

}  // namespace corvane
