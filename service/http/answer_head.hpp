// The head of an answer as a handler chooses it: status, content type, nosniff and location.
#pragma once

#include <string_view>

namespace corvane {

// Status and headers of an answer; the connection adds Date, Content-Length and Connection.
struct answer_head {
    unsigned status = 200;
    std::string_view contentType;  // empty: no Content-Type header
    bool noSniff = false;          // X-Content-Type-Options: nosniff
    std::string_view location;     // empty: no Location header; must outlive the send
};

}  // namespace corvane
