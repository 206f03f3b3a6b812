// What the connection's parser path makes of the bytes of one request, for comparing the simple
// reader with it: the head read as readHead reads it, the head checks, the joined fields and the
// body read through the parser to its end. Header-only, so the fuzz targets use it too.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "service/http/request/field_arena.hpp"
#include "service/http/request/request_body.hpp"
#include "service/http/request/request_conditions.hpp"
#include "service/http/request/request_head.hpp"
#include "service/http/request/simple_request.hpp"

namespace corvane::testing {

struct parser_reading {
    std::string failure;  // empty: the head read and the body read to its end from the bytes
    std::string method, target;
    boost::beast::http::verb verb = boost::beast::http::verb::unknown;
    unsigned version = 0;
    bool keepAlive = false;
    std::uint64_t contentLength = 0;  // zero when the head gives none
    head_check check;
    std::string ifNoneMatch, prefer;  // joined as the connection joins them
    std::string body;
    std::size_t consumed = 0;  // bytes of the head and the body
};

inline parser_reading readWithParser(std::string_view bytes) {
    namespace http = boost::beast::http;
    parser_reading read;
    field_arena arena;
    request_parser parser(std::piecewise_construct, std::make_tuple(),
                          std::make_tuple(request_allocator(&arena)));
    parser.header_limit(requestHeadLimit);
    parser.body_limit(boost::none);
    boost::system::error_code error;
    const std::size_t offered = std::min<std::size_t>(bytes.size(), requestHeadLimit);
    read.consumed = parser.put(boost::asio::buffer(bytes.data(), offered), error);
    if (error || !parser.is_header_done()) {
        read.failure = "head not read: " + error.message();
        return read;
    }
    const auto& message = parser.get();
    read.method = std::string(message.method_string());
    read.target = std::string(message.target());
    read.verb = message.method();
    read.version = message.version();
    read.keepAlive = parser.keep_alive();
    read.contentLength = parser.content_length().value_or(0);
    read.check = checkRequestHead(message);
    std::string storage;
    read.ifNoneMatch = std::string(joinedField(message, http::field::if_none_match, storage));
    read.prefer = std::string(joinedField(message, http::field::prefer, storage));
    std::array<char, bodyPieceSize> chunk;
    auto& piece = parser.get().body();
    while (!parser.is_done()) {
        piece.data = chunk.data();
        piece.size = chunk.size();
        const std::size_t used = parser.put(
            boost::asio::buffer(bytes.data() + read.consumed, bytes.size() - read.consumed), error);
        read.consumed += used;
        const std::size_t got = chunk.size() - piece.size;
        read.body.append(chunk.data(), got);
        if (error == http::error::need_buffer) error = {};
        if (error && error != http::error::need_more) {
            read.failure = "body not read: " + error.message();
            return read;
        }
        if (!parser.is_done() && used == 0 && got == 0) {
            read.failure = "body not whole";
            return read;
        }
    }
    return read;
}

// How the simple reader's request differs from what the parser path gives for the same bytes
// (empty when they agree): the parser reads the head and the whole body, the head checks pass,
// and method, target, keep-alive, fields, body and bytes used are the same.
inline std::string differenceFromParser(std::string_view bytes, const simple_request& simple) {
    const parser_reading read = readWithParser(bytes);
    if (!read.failure.empty()) return read.failure;
    std::string difference;
    const auto differs = [&](bool same, const char* what) {
        if (!same) difference += std::string(difference.empty() ? "" : ", ") + what;
    };
    differs(read.method == simple.method, "method");
    differs(read.verb == boost::beast::http::string_to_verb(simple.method), "verb");
    differs(read.target == simple.target, "target");
    differs(read.version == 11, "version");
    differs(read.keepAlive == simple.keepAlive, "keep-alive");
    differs(read.check.refusal == 0 && !read.check.expectsContinue, "head check");
    differs(read.ifNoneMatch == simple.ifNoneMatch, "If-None-Match");
    differs(read.prefer == simple.prefer, "Prefer");
    differs(read.contentLength == simple.body.size(), "Content-Length");
    differs(read.body == simple.body, "body");
    differs(read.consumed == simple.length, "bytes used");
    return difference;
}

}  // namespace corvane::testing
