// Turning an answer's status, headers and length into the bytes of an HTTP/1.1 head.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/http/answer/answer_head.hpp"

namespace corvane {

// What the Connection header of an answer says, if anything.
enum class connection_header { none, keep_alive, close };

// The reason phrase of a status code, such as "Not Found"; "Unknown" for codes without one.
std::string_view reasonPhrase(unsigned status);

// Appends the status line, the headers (Date carrying the given value) and the blank line.
void appendAnswerHead(std::string& out, const answer_head& head, std::size_t contentLength,
                      connection_header connection, std::string_view date,
                      const answer_tags& tags = {});

}  // namespace corvane
