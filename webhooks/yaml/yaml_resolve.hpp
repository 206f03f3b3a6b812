// YAML 1.1 tag resolution: the tag a scalar stands for, checked against its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webhooks/yaml/yaml_tree.hpp"

namespace corvane {

inline constexpr std::string_view strTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view intTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view floatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view boolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view nullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view timestampTag = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view binaryTag = "tag:yaml.org,2002:binary";
inline constexpr std::string_view mergeTag = "tag:yaml.org,2002:merge";
inline constexpr std::string_view seqTag = "tag:yaml.org,2002:seq";
inline constexpr std::string_view mapTag = "tag:yaml.org,2002:map";

// Ends a decode at once with its one "yaml: ..." text.
struct yaml_failure {
    std::string text;
};

// Throws "yaml: line N: problem".
[[noreturn]] void failYamlAt(std::uint32_t line, std::string_view problem);

// "!!int" for the standard tags, anything else unchanged.
std::string shortTag(std::string_view tag);

// The value as a failure line shows it: long texts cut to 7 bytes and "...".
std::string shownValue(std::string_view text);

// The implicit tag of a plain scalar.
std::string_view plainTag(std::string_view text);

// A scalar once its tag is known and its text checked against it.
struct scalar_reading {
    std::string_view tag;
    bool isNull = false;
    std::optional<std::string> binary;  // the decoded bytes of a !!binary scalar
};

// Resolves the scalar's tag (explicit, or implicit for plain text, else !!str) and checks the
// text against an explicit one; text that does not fit its tag throws a yaml_failure.
scalar_reading resolveScalar(const yaml_tree& tree, const yaml_node& node);

// A "<<" key written plain or tagged !!merge.
bool isMergeKey(const yaml_tree& tree, const yaml_node& key);

}  // namespace corvane
