// Repeated list fields joined into one value, a single one returned where it lies.
#include "service/http/request/request_conditions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace http = boost::beast::http;

// A missing field gives an empty text, a single one is returned without touching storage, and
// several are joined there with a comma and a space. The result may point into storage or into the
// fields, so both must outlive it.
TEST(JoinedField, JoinsEveryFieldOfTheNameInOrder) {
    corvane::request_fields fields;
    std::string storage;
    EXPECT_EQ(corvane::joinedField(fields, http::field::if_none_match, storage), "");
    fields.insert(http::field::host, "h");
    fields.insert(http::field::if_none_match, "\"a\"");
    EXPECT_EQ(corvane::joinedField(fields, http::field::if_none_match, storage), "\"a\"");
    EXPECT_EQ(storage, "");  // one field: not copied
    fields.insert(http::field::prefer, "wait=5");
    // Added by its spelled name and with Prefer in between: it still counts as the same field, and
    // its own inner list is kept as it is.
    fields.insert("If-None-Match", "\"b\", \"c\"");
    fields.insert(http::field::if_none_match, "W/\"d\"");
    EXPECT_EQ(corvane::joinedField(fields, http::field::if_none_match, storage),
              "\"a\", \"b\", \"c\", W/\"d\"");
    EXPECT_EQ(corvane::joinedField(fields, http::field::prefer, storage), "wait=5");
    EXPECT_EQ(corvane::joinedField(fields, http::field::etag, storage), "");
}

}  // namespace
