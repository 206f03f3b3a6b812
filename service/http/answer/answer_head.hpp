// The head of an answer as a handler chooses it: status, content type, nosniff, location, tags.
#pragma once

#include <string_view>

namespace corvane {

// Status and headers of an answer; the connection adds Date, Content-Length (none on a 304)
// and Connection.
struct answer_head {
    unsigned status = 200;
    std::string_view contentType;  // empty: no Content-Type header
    bool noSniff = false;          // X-Content-Type-Options: nosniff
    std::string_view location;     // empty: no Location header; must outlive the send
    std::string_view retryAfter;   // empty: no Retry-After header; must outlive the send
};

// The fields only a hook's read answers carry; each must outlive the send.
struct answer_tags {
    std::string_view entityTag;          // empty: no ETag header
    std::string_view lastModified;       // an HTTP date; empty: no Last-Modified header
    std::string_view preferenceApplied;  // empty: no Preference-Applied header
};

}  // namespace corvane
