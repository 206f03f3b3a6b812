// Converts the parsed definitions document into hook definitions, collecting every type mismatch.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "webhooks/definitions_decode.hpp"
#include "webhooks/yaml/yaml_alias_walk.hpp"
#include "webhooks/yaml/yaml_resolve.hpp"
#include "webhooks/yaml/yaml_scalar.hpp"
#include "webhooks/yaml/yaml_tree.hpp"

namespace corvane {
namespace {

// Type names at the end of a mismatch line.
constexpr std::string_view definitionsType = "[]webhook";
constexpr std::string_view definitionType = "webhook";
constexpr std::string_view integerType = "int64";
constexpr std::string_view textType = "string";
constexpr std::string_view integersType = "[]int64";

// Does not return, so it ends the whole decode, unlike a mismatch, which is noted in `mismatches`
// while decoding goes on.
[[noreturn]] void failDepth(std::uint32_t line) {
    failYamlAt(line, "exceeded max depth of " + std::to_string(maxYamlDepth));
}

// Each field is one bit, so a set of fields fits in an unsigned: name and secret_key together are
// 1 | 4 = 5. noField is 0, so it adds nothing to a set. A new field needs the next free power of
// two.
enum hook_field : unsigned {
    nameField = 1,
    pathField = 2,
    secretKeyField = 4,
    numSwitchesField = 8,
    momentarySwitchesField = 16,
    switchStatesField = 32,
    peekKeyField = 64,
    noField = 0,
};

// The match is exact and case-sensitive: "Name" gives noField, and applyKey then skips that key
// and its value.
hook_field fieldNamed(std::string_view key) {
    if (key == "name") return nameField;
    if (key == "path") return pathField;
    if (key == "secret_key") return secretKeyField;
    if (key == "peek_key") return peekKeyField;
    if (key == "num_switches") return numSwitchesField;
    if (key == "momentary_switches") return momentarySwitchesField;
    if (key == "switchstates") return switchStatesField;
    return noField;
}

// The state of one decode. It refers to the tree without owning it, so the tree must outlive it.
// The decode methods return an empty optional once they have recorded a mismatch, and their
// callers carry on with the next value, so one run reports the mismatches of the whole document
// together.
struct converter {
    const yaml_tree& tree;
    yaml_alias_walk walk;
    std::string mismatches;        // "\n  line ..." for each mismatch, in document order
    std::size_t mappingDepth = 0;  // mappings being applied, one inside the other

    explicit converter(const yaml_tree& parsed) : tree(parsed), walk(parsed) {}

    const yaml_node& at(std::uint32_t index) const { return tree.nodes[index]; }
    std::uint32_t childIndex(const yaml_node& collection, std::uint32_t i) const {
        return tree.childIndex(collection, i);
    }
    scalar_reading readScalar(const yaml_node& node) const { return resolveScalar(tree, node); }

    void mismatch(const yaml_node& node, std::string_view resolvedTag, std::string_view into) {
        // A nonzero tag index on the node takes precedence over the tag the caller resolved; 0
        // falls back to resolvedTag.
        std::string_view tag = node.tag != 0 ? std::string_view(tree.tags[node.tag]) : resolvedTag;
        mismatches += "\n  line ";
        mismatches += std::to_string(node.line);
        mismatches += ": cannot unmarshal ";
        mismatches += shortTag(tag);
        if (node.kind == yaml_kind::scalar) {
            mismatches += " `";
            mismatches += shownValue(tree.textOf(node));
            mismatches += '`';
        }
        mismatches += " into ";
        mismatches += into;
    }

    // Whatever is not a mapping is reported as a sequence, so the caller must have ruled out
    // scalars first.
    void collectionMismatch(const yaml_node& node, std::string_view into) {
        mismatch(node, node.kind == yaml_kind::mapping ? mapTag : seqTag, into);
    }

    // A scalar as text: null gives empty text, !!binary its bytes, anything else its characters.
    std::string scalarText(const yaml_node& node) {
        scalar_reading reading = readScalar(node);
        if (reading.isNull) return {};
        if (reading.binary) return std::move(*reading.binary);
        return std::string(tree.textOf(node));
    }

    // Used for keys as well as values. An empty optional means the mismatch is already recorded;
    // it differs from the empty string that null gives, which is a valid result.
    std::optional<std::string> decodeText(std::uint32_t index) {
        return walk.through(index, [&](std::uint32_t i) -> std::optional<std::string> {
            const yaml_node& node = at(i);
            if (node.kind != yaml_kind::scalar) {
                collectionMismatch(node, textType);
                return {};
            }
            return scalarText(node);
        });
    }

    std::optional<std::int64_t> decodeInteger(std::uint32_t index) {
        return walk.through(index, [&](std::uint32_t i) -> std::optional<std::int64_t> {
            const yaml_node& node = at(i);
            if (node.kind != yaml_kind::scalar) {
                collectionMismatch(node, integerType);
                return {};
            }
            scalar_reading reading = readScalar(node);
            if (reading.isNull) return 0;
            // A number written as a float is accepted as well when readNumber finds it in range.
            // One out of range falls through to the same mismatch as text that is no number.
            if (reading.tag == intTag || reading.tag == floatTag) {
                number_reading number = readNumber(tree.textOf(node));
                if (number.inRange) return number.value;
            }
            mismatch(node, reading.tag, integerType);
            return {};
        });
    }

    // Null gives an empty list.
    std::optional<std::vector<std::int64_t>> decodeIntegers(std::uint32_t index) {
        using result = std::optional<std::vector<std::int64_t>>;
        return walk.through(index, [&](std::uint32_t i) -> result {
            const yaml_node& node = at(i);
            if (node.kind == yaml_kind::mapping) {
                collectionMismatch(node, integersType);
                return {};
            }
            if (node.kind == yaml_kind::scalar) {
                scalar_reading reading = readScalar(node);
                if (reading.isNull) return std::vector<std::int64_t>{};
                mismatch(node, reading.tag, integersType);
                return {};
            }
            return walk.inside(i, [&]() -> result {
                std::vector<std::int64_t> values;
                values.reserve(node.size);
                // One bad element spoils the list but does not stop the loop, so a list with two
                // bad elements gives two mismatch lines and no values.
                bool complete = true;
                for (std::uint32_t k = 0; k < node.size; ++k) {
                    std::optional<std::int64_t> value = decodeInteger(childIndex(node, k));
                    if (value) {
                        values.push_back(*value);
                    } else {
                        complete = false;
                    }
                }
                if (!complete) return {};
                return values;
            });
        });
    }

    // Decodes the value under a known key; a blocked field is decoded for its mismatches only.
    void applyField(hook_field field, std::uint32_t valueIndex, webhook& hook, bool blocked) {
        switch (field) {
            case nameField:
            case pathField:
            case secretKeyField:
            case peekKeyField:
                // The value is decoded before `blocked` is looked at, so a blocked field still
                // reports its mismatch. When decoding fails, the target keeps what it had.
                if (auto text = decodeText(valueIndex); text && !blocked) {
                    std::string& target = field == nameField        ? hook.Name
                                          : field == pathField      ? hook.Path
                                          : field == secretKeyField ? hook.SecretKey
                                                                    : hook.PeekKey;
                    target = std::move(*text);
                }
                break;
            case numSwitchesField:
                if (auto value = decodeInteger(valueIndex); value && !blocked)
                    hook.NumSwitches = *value;
                break;
            case momentarySwitchesField:
                if (auto values = decodeIntegers(valueIndex); values && !blocked)
                    hook.MomentarySwitches = std::move(*values);
                break;
            case switchStatesField:
                if (auto values = decodeIntegers(valueIndex); values && !blocked)
                    hook.SwitchStates = std::move(*values);
                break;
            case noField:
                break;
        }
    }

    // Looks through an alias to its target, whose index the alias node keeps in `start`.
    bool isMapping(std::uint32_t index) const {
        const yaml_node& node = at(index);
        return node.kind == yaml_kind::mapping ||
               (node.kind == yaml_kind::alias && at(node.start).kind == yaml_kind::mapping);
    }

    [[noreturn]] void failMerge(const yaml_node& value) const {
        failYamlAt(value.line, "map merge requires map or sequence of maps as the value");
    }

    // A mapping whose keys are being applied, or a merge value whose mappings are.
    struct merge_step {
        std::uint32_t node;
        std::uint32_t next;  // the next child to take
        unsigned blocked;    // fields this step may not set
        unsigned set;        // fields set so far
        bool mapping;        // a mapping, not a merge value
        bool viaAlias;       // reached through an alias, so aliasDepth goes down when it is done
    };
    // A stack: the last step is the one being worked on, and those below it wait for it to finish.
    std::vector<merge_step> steps;

    void pushMapping(std::uint32_t index, unsigned blocked, bool viaAlias) {
        const yaml_node& mapping = at(index);
        // Through merges and aliases, mappings can nest deeper than the text does.
        if (++mappingDepth > maxYamlDepth) failDepth(mapping.line);
        // Paired with walk.end in popStep, which also takes mappingDepth down again. A mapping
        // pushed here must therefore be finished by popStep and not just dropped from the list.
        walk.begin(index);
        steps.push_back({index, 0, blocked, 0, true, viaAlias});
    }

    // A mapping of a merge value, or an alias of one.
    void pushMerged(std::uint32_t index, unsigned blocked) {
        const yaml_node& node = at(index);
        walk.charge(node);
        // A mapping written in place is pushed directly. For an alias, enterAlias gives the
        // mapping to push, and viaAlias makes popStep call the matching leaveAlias.
        if (node.kind != yaml_kind::alias) return pushMapping(index, blocked, false);
        pushMapping(walk.enterAlias(node), blocked, true);
    }

    void pushMerge(std::uint32_t valueIndex, unsigned blocked) {
        const yaml_node& value = at(valueIndex);
        if (value.kind == yaml_kind::sequence) {
            // The elements are checked before the first is applied, so a sequence with one wrong
            // element fails without setting a field from the others.
            for (std::uint32_t k = 0; k < value.size; ++k)
                if (!isMapping(childIndex(value, k))) failMerge(at(childIndex(value, k)));
            // Only a sequence is charged here. A single mapping or alias is charged by pushMerged
            // when the step is taken, and charging it here too would count it twice.
            walk.charge(value);
        } else if (!isMapping(valueIndex)) {
            failMerge(value);
        }
        steps.push_back({valueIndex, 0, blocked, 0, false, false});
    }

    void popStep() {
        // Copied because pop_back destroys the step while its fields are still needed below.
        merge_step done = steps.back();
        steps.pop_back();
        if (done.mapping) {
            walk.end(done.node);
            --mappingDepth;
            if (done.viaAlias) walk.leaveAlias();
        }
        // What a finished step set counts as set by the step that waited for it. This is how a
        // merge sequence learns what its earlier mappings set, even through nested merges.
        if (!steps.empty()) steps.back().set |= done.set;
    }

    // Applies a mapping's keys to the hook in order, a merge value's keys as if written in place
    // of "<<": a key after it overrides them, one before it is overridden. In a merge sequence
    // the first mapping wins, so later ones may not set what an earlier one set. Merges can nest
    // as deep as aliases reach, so this works from a list of steps instead of recursing.
    void applyMapping(std::uint32_t index, webhook& hook) {
        steps.clear();
        pushMapping(index, 0, false);
        while (!steps.empty()) {
            // Pushing a step may move the vector's storage, so this reference must not be used
            // after pushMerged, pushMerge or popStep. That is why `next` is moved on before a
            // push.
            merge_step& step = steps.back();
            const yaml_node& node = at(step.node);
            if (!step.mapping) {
                if (node.kind == yaml_kind::sequence) {
                    if (step.next == node.size) {
                        popStep();
                    } else {
                        std::uint32_t child = childIndex(node, step.next++);
                        // If the first mapping of the sequence sets path, `set` is 2 when the
                        // second is taken, so the second is pushed with bit 2 blocked and its own
                        // path is decoded but not stored.
                        pushMerged(child, step.blocked | step.set);
                    }
                } else if (step.next++ == 0) {
                    // A merge value that is a single mapping or alias is its own only child: the
                    // first visit finds `next` at 0 and pushes it, the second finds 1 and pops the
                    // step.
                    pushMerged(step.node, step.blocked);
                } else {
                    popStep();
                }
                continue;
            }
            // Children alternate key and value, so `next` moves by two. With two pairs the size is
            // 4: `next` is 0, then 2, and at 4 the test 5 >= 4 ends the mapping.
            if (step.next + 1 >= node.size) {  // no key and value left
                popStep();
                continue;
            }
            std::uint32_t keyIndex = childIndex(node, step.next);
            std::uint32_t valueIndex = childIndex(node, step.next + 1);
            step.next += 2;
            if (isMergeKey(tree, at(keyIndex))) {
                walk.charge(at(keyIndex));
                // Only `blocked` is passed on, not `set`: merged keys may replace what this
                // mapping set before "<<", but not what an enclosing merge has ruled out.
                pushMerge(valueIndex, step.blocked);
            } else {
                // Applying a plain key pushes no step, so `step` is still valid when the result is
                // added to it.
                step.set |= applyKey(keyIndex, valueIndex, hook, step.blocked);
            }
        }
    }

    // One key and its value; returns the field it set, if any.
    unsigned applyKey(std::uint32_t keyIndex, std::uint32_t valueIndex, webhook& hook,
                      unsigned blocked) {
        // A key that is a mapping or sequence is recorded as a mismatch, and its value is then
        // skipped.
        std::optional<std::string> key = decodeText(keyIndex);
        if (!key) return 0;
        hook_field field = fieldNamed(*key);
        if (field == noField) return 0;  // its value is not interpreted at all
        applyField(field, valueIndex, hook, (blocked & field) != 0);
        // Returned even when the value was blocked or failed to decode, so the field counts as
        // taken and a later mapping in a merge sequence cannot fill it in.
        return field;
    }

    std::optional<webhook> decodeEntry(std::uint32_t index) {
        return walk.through(index, [&](std::uint32_t i) -> std::optional<webhook> {
            const yaml_node& node = at(i);
            if (node.kind == yaml_kind::scalar) {
                scalar_reading reading = readScalar(node);
                // A null entry still counts as a hook, with the default fields, while an entry of
                // the wrong kind is left out of the list.
                if (reading.isNull) return webhook{};
                mismatch(node, reading.tag, definitionType);
                return {};
            }
            if (node.kind == yaml_kind::sequence) {
                collectionMismatch(node, definitionType);
                return {};
            }
            webhook hook;
            applyMapping(i, hook);
            // The hook is returned even if some of its fields did not decode; decodeDefinitions
            // discards the list when there is any mismatch.
            return hook;
        });
    }

    // An empty document or a null root gives no hooks and no error. Any other scalar, or a
    // mapping, is a mismatch for the whole document.
    std::vector<webhook> decodeRoot() {
        std::vector<webhook> hooks;
        if (tree.empty) return hooks;
        const yaml_node& root = at(tree.root);
        if (root.kind == yaml_kind::scalar) {
            scalar_reading reading = readScalar(root);
            if (!reading.isNull) mismatch(root, reading.tag, definitionsType);
            return hooks;
        }
        if (root.kind == yaml_kind::mapping) {
            collectionMismatch(root, definitionsType);
            return hooks;
        }
        hooks.reserve(root.size);
        walk.inside(tree.root, [&] {
            for (std::uint32_t k = 0; k < root.size; ++k)
                if (std::optional<webhook> hook = decodeEntry(childIndex(root, k)))
                    hooks.push_back(std::move(*hook));
            return 0;
        });
        return hooks;
    }
};

}  // namespace

std::variant<std::vector<webhook>, std::string> decodeDefinitions(std::string_view text) {
    try {
        auto parsed = parseYamlDocument(text);
        if (auto* failure = std::get_if<std::string>(&parsed)) return std::move(*failure);
        converter conversion(std::get<yaml_tree>(parsed));
        std::vector<webhook> hooks = conversion.decodeRoot();
        // A single mismatch anywhere turns the result into the error text, and the hooks that did
        // decode are dropped with the rest.
        if (!conversion.mismatches.empty())
            return "yaml: unmarshal errors:" + std::move(conversion.mismatches);
        return hooks;
    } catch (const yaml_failure& failure) {
        // A failure thrown midway replaces the mismatches collected up to then: only its own text
        // is returned.
        return failure.text;
    } catch (const std::bad_alloc&) {
        return std::string("yaml: out of memory");
    } catch (const std::length_error&) {
        // The standard containers throw length_error, not bad_alloc, when asked to grow past their
        // maximum size, so it gets the same message.
        return std::string("yaml: out of memory");
    }
}

}  // namespace corvane
