// Every input of the public YAML test suite, used as a definitions file, loads or fails cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "webhooks/definitions_decode.hpp"

namespace {

namespace fs = std::filesystem;

struct suite_input {
    std::string file;
    bool invalid = false;
    std::string description;
};

fs::path suiteFolder() {
    return corvane::testing::sharedTestData() / "yaml-test-suite";
}

std::vector<suite_input> suiteIndex() {
    std::ifstream in(suiteFolder() / "index.tsv");
    std::vector<suite_input> inputs;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        suite_input input;
        std::string error;
        std::getline(fields, input.file, '\t');
        std::getline(fields, error, '\t');
        std::getline(fields, input.description);
        input.invalid = error == "1";
        inputs.push_back(input);
    }
    return inputs;
}

// Valid inputs that the parse refuses. The suite follows YAML 1.2; the definitions file is
// YAML 1.1 read by libyaml 0.2.5, which lacks these later rules or reads them differently.
const std::map<std::string, std::string> refusedValid = {
    // A version directive other than 1.1.
    {"27NA.yaml", "%YAML 1.2"},
    {"DK95-07.yaml", "%YAML 1.2"},
    {"RTP8.yaml", "%YAML 1.2"},
    {"W4TN.yaml", "%YAML 1.2"},
    {"BEC7.yaml", "%YAML 1.3"},
    // libyaml refuses reserved directives instead of ignoring them.
    {"2LFX.yaml", "reserved directive"},
    {"6LVF.yaml", "reserved directive"},
    {"MUS6-05.yaml", "reserved directive"},
    {"MUS6-06.yaml", "reserved directive"},
    // Implicit empty keys and completely empty flow nodes.
    {"2JQS.yaml", "empty key"},
    {"6M2F.yaml", "empty key"},
    {"CFD4.yaml", "empty key"},
    {"M2N8-00.yaml", "empty key"},
    {"NHX8.yaml", "empty key"},
    {"NKF9.yaml", "empty key"},
    {"S3PD.yaml", "empty key"},
    {"SM9W-01.yaml", "empty key"},
    {"UKK6-00.yaml", "empty key"},
    {"FRK4.yaml", "empty flow nodes"},
    {"4ABK.yaml", "empty flow nodes"},
    // Flow mappings: a ':' on the next line or next to the value, keys over several lines.
    {"4MUZ-00.yaml", "flow ':' on the next line"},
    {"4MUZ-01.yaml", "flow ':' on the next line"},
    {"4MUZ-02.yaml", "flow ':' on the next line"},
    {"5MUD.yaml", "flow ':' on the next line"},
    {"K3WX.yaml", "flow ':' on the next line"},
    {"VJP3-01.yaml", "flow ':' on the next line"},
    {"5T43.yaml", "flow ':' next to the value"},
    {"58MP.yaml", "flow ':' next to the value"},
    {"HM87-00.yaml", "flow plain scalar starting with ':'"},
    {"DBG4.yaml", "flow plain scalar starting with ':'"},
    {"9SA2.yaml", "multi-line flow key"},
    {"NJ66.yaml", "multi-line flow key"},
    {"UT92.yaml", "multi-line flow key"},
    // Tabs as separation or in front of content.
    {"6BCT.yaml", "tab"},
    {"6CA3.yaml", "tab"},
    {"A2M4.yaml", "tab"},
    {"DK95-00.yaml", "tab"},
    {"DK95-03.yaml", "tab"},
    {"DK95-04.yaml", "tab"},
    {"Q5MG.yaml", "tab"},
    {"Y79Y-010.yaml", "tab"},
    {"96NN-00.yaml", "tab"},
    {"96NN-01.yaml", "tab"},
    {"R4YG.yaml", "tab"},
    {"Y79Y-001.yaml", "tab"},
    // Anchor names beyond letters, digits, '-' and '_'.
    {"2SXE.yaml", "anchor name"},
    {"8XYN.yaml", "anchor name"},
    {"W5VH.yaml", "anchor name"},
    // A document-end marker without a document.
    {"HWV9.yaml", "lone '...'"},
    {"QT73.yaml", "lone '...'"},
    // A block scalar on the "---" line with its content at column 0.
    {"DK3J.yaml", "zero-indented block scalar"},
    {"FP8R.yaml", "zero-indented block scalar"},
};

// Invalid inputs that libyaml reads: a comment right after the version of a directive.
const std::set<std::string> acceptedInvalid = {"MUS6-00.yaml"};

TEST(YamlTestSuite, EveryInputLoadsOrFailsWithAYamlMessage) {
    std::vector<suite_input> inputs = suiteIndex();
    ASSERT_FALSE(inputs.empty()) << "no index at " << suiteFolder();
    struct tally {
        int inputs = 0, syntax = 0, mismatch = 0;
    } invalid, valid;
    for (const suite_input& input : inputs) {
        SCOPED_TRACE(input.file + ": " + input.description);
        auto decoded =
            corvane::decodeDefinitions(corvane::testing::readFile(suiteFolder() / input.file));
        const std::string* failure = std::get_if<std::string>(&decoded);
        const bool mismatch = failure && failure->starts_with("yaml: unmarshal errors:\n  line ");
        const bool syntax = failure && !mismatch;
        if (failure) {
            EXPECT_TRUE(failure->starts_with("yaml: ")) << *failure;
            EXPECT_EQ(failure->find('\0'), std::string::npos);
        }
        tally& counts = input.invalid ? invalid : valid;
        ++counts.inputs;
        counts.syntax += syntax;
        counts.mismatch += mismatch;
        if (input.invalid) {
            EXPECT_EQ(failure == nullptr, acceptedInvalid.count(input.file) == 1);
        } else {
            EXPECT_EQ(syntax, refusedValid.count(input.file) == 1) << (failure ? *failure : "");
        }
    }
    std::cout << "invalid inputs: " << invalid.syntax + invalid.mismatch << " of " << invalid.inputs
              << " refused (" << invalid.syntax << " by the parse, " << invalid.mismatch
              << " by type mismatches)\n"
              << "valid inputs: " << valid.syntax + valid.mismatch << " of " << valid.inputs
              << " refused (" << valid.syntax << " by the parse, " << valid.mismatch
              << " by type mismatches: not a list of hooks)\n";
}

}  // namespace
