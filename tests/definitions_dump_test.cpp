// The debug dump of decoded definitions: every field but the secret key, in record order.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "webhooks/definitions_decode.hpp"
#include "webhooks/definitions_dump.hpp"

namespace {

using corvane::decodeDefinitions;
using corvane::renderDefinitions;
using corvane::webhook;

// Its 19 digits must come out in full in the expected dump, so a switch number squeezed through a
// 32-bit type would fail the test.
constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// The dump of the decoded definitions, or the failure text.
std::string outcome(std::string_view text) {
    // The result holds either the records or an error string. The string is tested first because
    // std::get throws std::bad_variant_access when the other alternative is held.
    auto decoded = decodeDefinitions(text);
    if (const auto* failure = std::get_if<std::string>(&decoded)) return *failure;
    return renderDefinitions(std::get<std::vector<webhook>>(decoded));
}

TEST(DefinitionsDump, RecordsWithoutSecretKeys) {
    EXPECT_EQ(renderDefinitions({}), "[]");
    webhook full;
    // The percent sign and quotes must come out unchanged, neither read as a format nor escaped.
    full.Name = "garage door 100% \"sure\"";
    full.Path = "house/porch";
    full.SecretKey = "s3cret";
    full.PeekKey = "l00k";
    full.NumSwitches = -3;
    full.MomentarySwitches = {0, 2, largest};
    full.SwitchStates = {5, -5};
    webhook empty;
    // Separators stay even around empty fields: an empty name, a space, an empty path, a space and
    // 0 give "{  0 [] []}", with two spaces after the brace.
    EXPECT_EQ(renderDefinitions({full, empty, webhook{}}),
              "[{garage door 100% \"sure\" house/porch -3 [0 2 9223372036854775807] [5 -5]} "
              "{  0 [] []} {  0 [] []}]");
}

TEST(DefinitionsDump, ShowsTheDecodedFileWithoutKeys) {
    std::string dump = outcome(
        "- name: garage\n  path: garage\n  secret_key: hidden-key\n  num_switches: 3\n"
        "  momentary_switches: [0]\n  switchstates: [1, 2, 3]\n"
        "- name: porch\n  path: house/porch\n  secret_key: hidden-key\n  num_switches: 2\n"
        "  peek_key: hidden-peek\n");
    // The porch record leaves out both switch lists, so they print as [].
    EXPECT_EQ(dump, "[{garage garage 3 [0] [1 2 3]} {porch house/porch 2 [] []}]");
    EXPECT_EQ(dump.find("hidden-key"), std::string::npos);
    EXPECT_EQ(dump.find("hidden-peek"), std::string::npos);
}

}  // namespace
