// Following aliases through a parsed document, within a budget and never into a node's own value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "webhooks/yaml/yaml_tree.hpp"

namespace corvane {

// Alias expansion may visit this many nodes beyond the document's own before it is refused;
// enough for shared defaults merged into every hook of a large file.
inline constexpr std::uint64_t aliasAllowance = 1'000'000;
inline constexpr std::uint64_t aliasAllowancePerNode = 4;

// Work done inside aliases is counted, so that a small document cannot expand without end;
// failures throw a yaml_failure.
struct yaml_alias_walk {
    const yaml_tree& tree;
    std::vector<bool> active;    // anchored collections whose conversion is under way
    std::size_t aliasDepth = 0;  // aliases being followed, one inside the other
    std::uint64_t work = 0;
    std::uint64_t budget;

    explicit yaml_alias_walk(const yaml_tree& parsed);

    // Counts a node visited inside an alias against the budget.
    void charge(const yaml_node& node);

    // Follows an alias to its anchored node; leaveAlias() when done with it.
    std::uint32_t enterAlias(const yaml_node& alias);
    void leaveAlias() { --aliasDepth; }

    // Marks an anchored collection as under way while it is converted.
    void begin(std::uint32_t index) {
        if (tree.nodes[index].anchored) active[index] = true;
    }
    void end(std::uint32_t index) {
        if (tree.nodes[index].anchored) active[index] = false;
    }

    // Converts the node at index, or the anchored node when it is an alias.
    template <typename Convert>
    auto through(std::uint32_t index, Convert&& convert) {
        const yaml_node& node = tree.nodes[index];
        charge(node);
        if (node.kind != yaml_kind::alias) return convert(index);
        auto result = convert(enterAlias(node));
        leaveAlias();
        return result;
    }

    // Runs convert with the collection at index marked as under way.
    template <typename Convert>
    auto inside(std::uint32_t index, Convert&& convert) {
        begin(index);
        auto result = convert();
        end(index);
        return result;
    }
};

}  // namespace corvane
