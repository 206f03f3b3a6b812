// The header fields that make a hook's GET conditional or waiting, read out of a request head.
#pragma once

#include <boost/beast/http/field.hpp>
#include <string>
#include <string_view>

#include "service/http/request/request_fields.hpp"

namespace corvane {

// The value of every field of that name, in order, joined with ", " as one list (RFC 9110
// 5.3); a single field is returned where it lies, several are joined into `storage`. Empty when
// the head has none.
std::string_view joinedField(const request_fields& fields, boost::beast::http::field name,
                             std::string& storage);

}  // namespace corvane
