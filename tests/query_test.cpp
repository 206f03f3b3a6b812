// Query parsing for the key parameter, and the key comparison.
#include "service/hooks/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using corvane::firstQueryValue;
using corvane::keyMatches;

using namespace std::string_view_literals;

// Each row is checked twice, once for the decoded value and once for the raw one, so that both
// lookups have to pick the same pair.
TEST(FirstQueryValue, Table) {
    struct row {
        std::string_view query;
        // The name is given in decoded form: the pair a%20b=c is found under "a b".
        std::string_view name;
        std::optional<std::string> value;
    };
    const std::optional<std::string> none;
    // A pair that is present but empty gives an empty string, while none means that no readable
    // pair has the name. So key=&key=second stops at the first pair and gives "", but
    // key=%zz&key=good skips the broken pair and gives "good". Both "&" and ";" separate pairs,
    // and only the first "=" splits a pair, which leaves a=b= as a value. The row with a zero byte
    // passes its length, 2, because a plain literal would end at that byte.
    const std::vector<row> rows = {
        {"", "key", none},
        {"x=1", "key", none},
        {"key=abc", "key", "abc"},
        {"key", "key", ""},
        {"key=", "key", ""},
        {"key=a=b=", "key", "a=b="},
        {"key=first&key=second", "key", "first"},
        {"key=&key=second", "key", ""},
        {"x=1;key=semi", "key", "semi"},
        {"&&;x=1&;;key=v;&", "key", "v"},
        {"a=1&key=x%20y&key=z", "key", "x y"},
        // "+" is a space; only an escaped plus is a plus.
        {"key=a+b", "key", "a b"},
        {"key=a%2Bb", "key", "a+b"},
        {"key=%41%6a%4A", "key", "AjJ"},
        {"key=%00%ff", "key", std::string("\0\xff", 2)},
        {"key=%E2%82%AC", "key", "\xE2\x82\xAC"},
        // Names are compared after decoding, byte for byte.
        {"KEY=v", "key", none},
        {"Key=v&kEy=w", "key", none},
        {"%6Bey=v", "key", "v"},
        {"%6b%65%79=v", "key", "v"},
        {"ke%79=v", "key", "v"},
        {"key+=v", "key", none},
        {"+key=v", "key", none},
        {"keyx=v&ke=w", "key", none},
        {"=key", "key", none},
        // A bad escape anywhere in a pair drops that pair only.
        {"key=%zz", "key", none},
        {"key=%4", "key", none},
        {"key=ab%", "key", none},
        {"key=%zz&key=good", "key", "good"},
        {"key=%g1;key=good", "key", "good"},
        {"key%=v", "key", none},
        {"k%zzey=x&key=v", "key", "v"},
        {"key%=v&key=w", "key", "w"},
        {"other=%zz&key=v", "key", "v"},
        // Any name, not only the key.
        {"a=1&b=2&b=3", "b", "2"},
        {"a%20b=c", "a b", "c"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(firstQueryValue(r.query, r.name), r.value) << "query: " << r.query;
        // The raw value is the same pair's, and compares equal to its decoding.
        const auto raw = corvane::firstRawQueryValue(r.query, r.name);
        // Stops the test on a mismatch, because the check below dereferences both optionals.
        ASSERT_EQ(raw.has_value(), r.value.has_value()) << "query: " << r.query;
        if (raw) {
            // An empty secret matches nothing, so for a pair such as key= the comparison has to be
            // false although both sides are empty.
            EXPECT_EQ(corvane::encodedKeyMatches(*raw, *r.value), !r.value->empty())
                << "query: " << r.query;
        }
    }
}

// The comparison is on exact bytes and full length, and an empty secret is refused even when the
// provided key is empty too.
TEST(KeyMatches, Table) {
    struct row {
        std::string_view provided;
        std::string_view secret;
        bool matches;
    };
    // The sv suffix keeps zero bytes in the view: "secret\0"sv has 7 bytes and must differ from
    // the 6 of "secret". Without the suffix both would be cut to the same text, and the row would
    // test nothing.
    const std::vector<row> rows = {
        {"secret", "secret", true},      {"s", "s", true},
        {"a+b c", "a+b c", true},        {"a\0b"sv, "a\0b"sv, true},
        {"\xff\x80", "\xff\x80", true},  {"", "", false},
        {"", "secret", false},           {"x", "", false},
        {"secre", "secret", false},      {"secretx", "secret", false},
        {"secret\0"sv, "secret", false}, {"secret", "secret\0"sv, false},
        {"Secret", "secret", false},     {"secreT", "secret", false},
        {"tecret", "secret", false},     {"a\0c"sv, "a\0b"sv, false},
        {"secret", "SECRET", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(keyMatches(r.provided, r.secret), r.matches)
            << "provided: " << r.provided << " secret: " << r.secret;
}

// The first argument is still percent-encoded and the second is plain, so the rows show which
// decoded text is compared with the secret.
TEST(EncodedKeyMatches, Table) {
    struct row {
        std::string_view encoded;
        std::string_view secret;
        bool matches;
    };
    // The secret itself is not decoded: "a+b" matches "a b" but not "a+b", which needs a%2Bb. A
    // broken escape never matches, not even a secret spelled the same way, as with %zz against
    // %zz.
    const std::vector<row> rows = {
        {"secret", "secret", true},
        {"%73ecret", "secret", true},
        {"a%2Bb", "a+b", true},
        {"a+b", "a b", true},
        {"a%00b", "a\0b"sv, true},
        {"%FF%80", "\xff\x80", true},
        {"", "", false},
        {"", "secret", false},
        {"%73ecre", "secret", false},
        {"secret%00", "secret", false},
        {"secre%74x", "secret", false},
        {"a+b", "a+b", false},
        {"%7", "%7", false},
        {"%zz", "%zz", false},
        {"x", "", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(corvane::encodedKeyMatches(r.encoded, r.secret), r.matches)
            << "encoded: " << r.encoded << " secret: " << r.secret;
}

// Long keys that differ in one byte anywhere, or in length alone, never match.
TEST(KeyMatches, OneDifferingByteAnywhereFails) {
    const std::string secret(300, 'k');
    // If equal keys did not match, every EXPECT_FALSE below would pass without proving anything,
    // so the test stops here.
    ASSERT_TRUE(keyMatches(secret, secret));
    for (std::size_t at = 0; at < secret.size(); ++at) {
        std::string provided = secret;
        provided[at] = 'j';
        EXPECT_FALSE(keyMatches(provided, secret)) << "at " << at;
    }
    // 299 and 301 equal bytes against 300: a common prefix is not enough in either direction.
    EXPECT_FALSE(keyMatches(secret.substr(0, 299), secret));
    EXPECT_FALSE(keyMatches(secret + "k", secret));
    // The same, encoded: each byte as "%6B", one of them another byte.
    std::string encoded;
    for (std::size_t i = 0; i < secret.size(); ++i) encoded += "%6B";
    ASSERT_TRUE(corvane::encodedKeyMatches(encoded, secret));
    for (std::size_t at = 0; at < secret.size(); ++at) {
        std::string provided = encoded;
        // Each secret byte takes three characters, so the last hex digit of byte at lies at 3 * at
        // + 2. For at = 1 that is index 5, where %6B (k) becomes %6A (j): still a valid escape,
        // but another byte.
        provided[3 * at + 2] = 'A';
        EXPECT_FALSE(corvane::encodedKeyMatches(provided, secret)) << "at " << at;
    }
    EXPECT_FALSE(corvane::encodedKeyMatches(encoded + "k", secret));
    // Dropping three characters removes one whole escape, which leaves 299 well-formed bytes
    // instead of a broken escape.
    EXPECT_FALSE(corvane::encodedKeyMatches(encoded.substr(3), secret));
}

}  // namespace
