// The alias budget and the check that an anchor's value does not contain itself.
#include "webhooks/yaml/yaml_alias_walk.hpp"

#include <string>

#include "webhooks/yaml/yaml_resolve.hpp"

namespace corvane {

yaml_alias_walk::yaml_alias_walk(const yaml_tree& parsed)
    : tree(parsed),
      active(parsed.nodes.size(), false),
      budget(aliasAllowance + aliasAllowancePerNode * parsed.nodes.size()) {}

void yaml_alias_walk::charge(const yaml_node& node) {
    if (aliasDepth == 0) return;
    // A longer scalar costs more: size 160 counts 1 + 10 = 11, while a node of another kind counts
    // 1.
    work += 1 + (node.kind == yaml_kind::scalar ? node.size / 16 : 0);
    if (work > budget) throw yaml_failure{"yaml: document contains excessive aliasing"};
}

std::uint32_t yaml_alias_walk::enterAlias(const yaml_node& alias) {
    const std::uint32_t target = alias.start;
    // An active target is a collection still being converted, so following this alias would
    // recurse without end.
    if (active[target])
        failYamlAt(alias.line,
                   "anchor '" + tree.anchorNames.at(alias.start) + "' value contains itself");
    // Raised before the charge, which ignores depth 0, so an outermost alias pays for its target
    // too.
    ++aliasDepth;
    charge(tree.nodes[target]);
    return target;
}

}  // namespace corvane
