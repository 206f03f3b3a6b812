// The header fields of a request, kept in storage the connection reuses from one request to the
// next.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <memory_resource>

namespace corvane {

// Fields allocated from a memory resource: the connection gives each request's parser the same
// buffer, so a head of usual size is parsed without touching the heap.
using request_allocator = std::pmr::polymorphic_allocator<char>;
using request_fields = boost::beast::http::basic_fields<request_allocator>;

}  // namespace corvane
