// The first YAML document of a text as a flat tree of nodes, parsed with libyaml's event API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace corvane {

// Collections nested deeper than this fail the parse.
inline constexpr std::size_t maxYamlDepth = 10000;

enum class yaml_kind : std::uint8_t { scalar, sequence, mapping, alias };

struct yaml_node {
    std::uint32_t start = 0;  // scalar: offset of its text; collection: first child; alias: target
    std::uint32_t size = 0;   // scalar: bytes of its text; collection: number of children
    std::uint32_t line = 0;   // counted from 1
    std::uint32_t tag = 0;    // index in yaml_tree::tags; 0 when the node has no explicit tag
    yaml_kind kind = yaml_kind::scalar;
    bool plain = false;     // scalar written without quotes and not as a block scalar
    bool anchored = false;  // its name is in yaml_tree::anchorNames
};

// Nodes refer to each other by index; nothing is recursive, so no depth can overflow a stack.
// Indexes and text offsets are 32 bits wide: a larger document is refused.
struct yaml_tree {
    std::vector<yaml_node> nodes;
    std::vector<std::uint32_t> children;  // a mapping's children alternate key, value
    std::string text;                     // every scalar's text, back to back
    std::vector<std::string> tags{""};    // tags as libyaml resolved them
    std::unordered_map<std::uint32_t, std::string> anchorNames;  // by node index
    bool empty = true;  // no document at all (no root node)
    std::uint32_t root = 0;

    std::string_view textOf(const yaml_node& node) const {
        return std::string_view(text).substr(node.start, node.size);
    }
    std::uint32_t childIndex(const yaml_node& collection, std::uint32_t i) const {
        return children[collection.start + i];
    }
};

// Parses the whole first document of the text, and nothing after its end. Refuses a version
// directive other than 1.1, nesting deeper than maxYamlDepth and an alias before its anchor.
// A failure is one "yaml: ..." text; running out of memory throws, for the decoder to report.
std::variant<yaml_tree, std::string> parseYamlDocument(std::string_view text);

}  // namespace corvane
