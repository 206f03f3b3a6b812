// The grant of a provided key: the secret key, the peek key, or neither.
#include "service/hooks/key_grant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvane::key_grant;

// Compares keyGrant's answer with the hook's two keys, first with both set and then with one of
// them empty. The match is on the whole key and is case-sensitive: a prefix, a longer text or
// other case grants nothing.
TEST(KeyGrant, EachKeyGrantsItsOwnAndNothingElseMatches) {
    corvane::webhook hook;
    hook.SecretKey = "s3cret";
    hook.PeekKey = "peek";
    struct row {
        std::string provided;
        key_grant expected;
    };
    // The last row has an explicit length of 5, so its NUL byte is part of the key and must
    // prevent the match with "peek".
    for (const row& r : std::vector<row>{
             {"s3cret", key_grant::secret},
             {"peek", key_grant::peek},
             {"", key_grant::none},
             {"pee", key_grant::none},
             {"peeks", key_grant::none},
             {"PEEK", key_grant::none},
             {"s3cre", key_grant::none},
             {std::string("peek\0", 5), key_grant::none},
         })
        EXPECT_EQ(corvane::keyGrant(r.provided, hook), r.expected) << r.provided;
}

TEST(KeyGrant, AHookWithoutAPeekKeyGrantsOnlyTheSecret) {
    corvane::webhook hook;
    hook.SecretKey = "s3cret";
    EXPECT_EQ(corvane::keyGrant("s3cret", hook), key_grant::secret);
    // An empty provided key must not count as equal to the PeekKey that was not set.
    EXPECT_EQ(corvane::keyGrant("", hook), key_grant::none);
    hook.SecretKey = "";
    hook.PeekKey = "peek";
    EXPECT_EQ(corvane::keyGrant("peek", hook), key_grant::peek);
    EXPECT_EQ(corvane::keyGrant("", hook), key_grant::none);
}

}  // namespace
