// Good and bad definitions files with what loading them gives: one table for the server's
// start-up and for corvane-server-check, which must agree on every row.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

struct definitions_case {
    enum class kind { file, missing, directory };
    kind what = kind::file;
    std::string definitions;  // the file's text, for kind::file
    // Empty for a good file; else the message start-up stops with, where "{path}" stands for
    // the path of the file as passed.
    std::string failure;
    // Whether start-up writes the message as a dated log line before its report; a repeated
    // path stands only in the report.
    bool logged = true;
    std::size_t hooks = 0;  // hooks of a good file
};

const std::vector<definitions_case>& definitionsCases();

// Puts the case's file (or nothing, or a directory) at dir/webhooks.yaml and returns that path.
std::filesystem::path placeDefinitions(const definitions_case& c, const std::filesystem::path& dir);

// The case's failure with "{path}" replaced by the path.
std::string expectedFailure(const definitions_case& c, const std::string& path);

}  // namespace corvane::testing
