// Converts the parsed definitions document into hook records, collecting every type mismatch.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "webhooks/definitions.hpp"
#include "webhooks/yaml_scalar.hpp"
#include "webhooks/yaml_tree.hpp"

namespace corvane {
namespace {

constexpr std::string_view strTag = "tag:yaml.org,2002:str";
constexpr std::string_view intTag = "tag:yaml.org,2002:int";
constexpr std::string_view floatTag = "tag:yaml.org,2002:float";
constexpr std::string_view boolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view nullTag = "tag:yaml.org,2002:null";
constexpr std::string_view timestampTag = "tag:yaml.org,2002:timestamp";
constexpr std::string_view binaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view mergeTag = "tag:yaml.org,2002:merge";
constexpr std::string_view seqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view mapTag = "tag:yaml.org,2002:map";

// Type names at the end of a mismatch line.
constexpr std::string_view recordsType = "[]webhook";
constexpr std::string_view recordType = "webhook";
constexpr std::string_view integerType = "int64";
constexpr std::string_view textType = "string";
constexpr std::string_view integersType = "[]int64";

// Alias expansion may visit this many nodes beyond the document's own before it is refused;
// enough for shared defaults merged into every hook of a large file.
constexpr std::uint64_t aliasAllowance = 1'000'000;
constexpr std::uint64_t aliasAllowancePerNode = 4;

std::string shortTag(std::string_view tag) {
    constexpr std::string_view standard = "tag:yaml.org,2002:";
    if (tag.starts_with(standard)) return "!!" + std::string(tag.substr(standard.size()));
    return std::string(tag);
}

// The value as a mismatch line shows it: long texts cut to 7 bytes and "...".
std::string shownValue(std::string_view text) {
    if (text.size() > 10) return std::string(text.substr(0, 7)) + "...";
    return std::string(text);
}

// Ends the conversion at once; the load fails with its text.
struct conversion_failure {
    std::string text;
};

[[noreturn]] void failAt(std::uint32_t line, std::string_view problem) {
    throw conversion_failure{"yaml: line " + std::to_string(line) + ": " + std::string(problem)};
}

[[noreturn]] void failDepth(std::uint32_t line) {
    failAt(line, "exceeded max depth of " + std::to_string(maxYamlDepth));
}

[[noreturn]] void failAliasing() {
    throw conversion_failure{"yaml: document contains excessive aliasing"};
}

enum hook_field : unsigned {
    nameField = 1,
    pathField = 2,
    secretKeyField = 4,
    numSwitchesField = 8,
    momentarySwitchesField = 16,
    switchStatesField = 32,
    noField = 0,
};

hook_field fieldNamed(std::string_view key) {
    if (key == "name") return nameField;
    if (key == "path") return pathField;
    if (key == "secret_key") return secretKeyField;
    if (key == "num_switches") return numSwitchesField;
    if (key == "momentary_switches") return momentarySwitchesField;
    if (key == "switchstates") return switchStatesField;
    return noField;
}

// The implicit tag of a plain scalar under YAML 1.1.
std::string_view plainTag(std::string_view text) {
    if (text.empty()) return nullTag;
    const char lead = text[0];
    if ((lead >= '0' && lead <= '9') || lead == '+' || lead == '-' || lead == '.') {
        if (isInfinityOrNanForm(text)) return floatTag;
        if (isTimestampForm(text)) return timestampTag;
        switch (readNumber(text).form) {
            case number_reading::integer:
                return intTag;
            case number_reading::floating:
                return floatTag;
            case number_reading::none:
                break;
        }
        return strTag;
    }
    // The null and boolean forms are words of at most five letters, or "~".
    if (text.size() <= 5) {
        if (isNullForm(text)) return nullTag;
        if (isBoolForm(text)) return boolTag;
    }
    return strTag;
}

// A scalar once its tag is known and its text checked against it.
struct scalar_reading {
    std::string_view tag;
    bool isNull = false;
    std::optional<std::string> binary;  // the decoded bytes of a !!binary scalar
};

struct converter {
    const yaml_tree& tree;
    std::string mismatches;        // "\n  line ..." for each mismatch, in document order
    std::vector<bool> active;      // anchored collections whose conversion is under way
    std::size_t aliasDepth = 0;    // aliases being followed, one inside the other
    std::size_t mappingDepth = 0;  // mappings being applied, one inside the other
    std::uint64_t aliasWork = 0;
    std::uint64_t aliasBudget;

    explicit converter(const yaml_tree& parsed)
        : tree(parsed),
          active(parsed.nodes.size(), false),
          aliasBudget(aliasAllowance + aliasAllowancePerNode * parsed.nodes.size()) {}

    const yaml_node& at(std::uint32_t index) const { return tree.nodes[index]; }
    std::uint32_t childIndex(const yaml_node& collection, std::uint32_t i) const {
        return tree.childIndex(collection, i);
    }

    void mismatch(const yaml_node& node, std::string_view resolvedTag, std::string_view into) {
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

    void collectionMismatch(const yaml_node& node, std::string_view into) {
        mismatch(node, node.kind == yaml_kind::mapping ? mapTag : seqTag, into);
    }

    // Work done inside an alias is counted, so that a small document cannot expand without end.
    void charge(const yaml_node& node) {
        if (aliasDepth == 0) return;
        aliasWork += 1 + (node.kind == yaml_kind::scalar ? node.size / 16 : 0);
        if (aliasWork > aliasBudget) failAliasing();
    }

    [[noreturn]] void failContainsItself(const yaml_node& alias) const {
        failAt(alias.line,
               "anchor '" + tree.anchorNames.at(alias.start) + "' value contains itself");
    }

    // Follows an alias to its anchored node; the caller lowers aliasDepth when done with it.
    std::uint32_t enterAlias(const yaml_node& alias) {
        const std::uint32_t target = alias.start;
        if (active[target]) failContainsItself(alias);
        ++aliasDepth;
        charge(at(target));
        return target;
    }

    // Converts the node at index, or the anchored node when it is an alias.
    template <typename Convert>
    auto through(std::uint32_t index, Convert&& convert) {
        const yaml_node& node = at(index);
        charge(node);
        if (node.kind != yaml_kind::alias) return convert(index);
        auto result = convert(enterAlias(node));
        --aliasDepth;
        return result;
    }

    // Marks an anchored collection as under way while it is converted.
    template <typename Convert>
    auto inside(std::uint32_t index, Convert&& convert) {
        bool anchored = at(index).anchored;
        if (anchored) active[index] = true;
        auto result = convert();
        if (anchored) active[index] = false;
        return result;
    }

    scalar_reading readScalar(const yaml_node& node) {
        std::string_view text = tree.textOf(node);
        scalar_reading reading;
        if (node.tag == 0) {
            reading.tag = node.plain ? plainTag(text) : strTag;
            reading.isNull = reading.tag == nullTag;
            return reading;
        }
        reading.tag = tree.tags[node.tag];
        bool fits = true;
        if (reading.tag == intTag) {
            fits = readNumber(text).form == number_reading::integer;
        } else if (reading.tag == floatTag) {
            fits = readNumber(text).form != number_reading::none || isInfinityOrNanForm(text);
        } else if (reading.tag == boolTag) {
            fits = isBoolForm(text);
        } else if (reading.tag == nullTag) {
            fits = isNullForm(text);
            reading.isNull = fits;
        } else if (reading.tag == timestampTag) {
            fits = isTimestampForm(text);
        } else if (reading.tag == binaryTag) {
            reading.binary = decodeBase64(text);
            if (!reading.binary) failAt(node.line, "!!binary value contains invalid base64 data");
        }
        if (!fits)
            failAt(node.line, "cannot decode " + shortTag(plainTag(text)) + " `" +
                                  shownValue(text) + "` as a " + shortTag(reading.tag));
        return reading;
    }

    // A scalar as text: null gives empty text, !!binary its bytes, anything else its characters.
    std::string scalarText(const yaml_node& node) {
        scalar_reading reading = readScalar(node);
        if (reading.isNull) return {};
        if (reading.binary) return std::move(*reading.binary);
        return std::string(tree.textOf(node));
    }

    std::optional<std::string> decodeText(std::uint32_t index) {
        return through(index, [&](std::uint32_t i) -> std::optional<std::string> {
            const yaml_node& node = at(i);
            if (node.kind != yaml_kind::scalar) {
                collectionMismatch(node, textType);
                return {};
            }
            return scalarText(node);
        });
    }

    std::optional<std::int64_t> decodeInteger(std::uint32_t index) {
        return through(index, [&](std::uint32_t i) -> std::optional<std::int64_t> {
            const yaml_node& node = at(i);
            if (node.kind != yaml_kind::scalar) {
                collectionMismatch(node, integerType);
                return {};
            }
            scalar_reading reading = readScalar(node);
            if (reading.isNull) return 0;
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
        return through(index, [&](std::uint32_t i) -> result {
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
            return inside(i, [&]() -> result {
                std::vector<std::int64_t> values;
                values.reserve(node.size);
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
                if (auto text = decodeText(valueIndex); text && !blocked) {
                    std::string& target = field == nameField   ? hook.Name
                                          : field == pathField ? hook.Path
                                                               : hook.SecretKey;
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
                if (auto values = decodeIntegers(valueIndex); values && !blocked) {
                    hook.SwitchStates.reset();
                    if (!values->empty()) {
                        hook.SwitchStates = std::make_shared<switch_states>();
                        hook.SwitchStates->values = std::move(*values);
                    }
                }
                break;
            case noField:
                break;
        }
    }

    bool isMergeKey(const yaml_node& key) const {
        if (key.kind != yaml_kind::scalar || tree.textOf(key) != "<<") return false;
        return key.tag == 0 ? key.plain : tree.tags[key.tag] == mergeTag;
    }

    bool isMapping(std::uint32_t index) const {
        const yaml_node& node = at(index);
        return node.kind == yaml_kind::mapping ||
               (node.kind == yaml_kind::alias && at(node.start).kind == yaml_kind::mapping);
    }

    [[noreturn]] void failMerge(const yaml_node& value) const {
        failAt(value.line, "map merge requires map or sequence of maps as the value");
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
    std::vector<merge_step> steps;

    void pushMapping(std::uint32_t index, unsigned blocked, bool viaAlias) {
        const yaml_node& mapping = at(index);
        // Through merges and aliases, mappings can nest deeper than the text does.
        if (++mappingDepth > maxYamlDepth) failDepth(mapping.line);
        if (mapping.anchored) active[index] = true;
        steps.push_back({index, 0, blocked, 0, true, viaAlias});
    }

    // A mapping of a merge value, or an alias of one.
    void pushMerged(std::uint32_t index, unsigned blocked) {
        const yaml_node& node = at(index);
        charge(node);
        if (node.kind != yaml_kind::alias) return pushMapping(index, blocked, false);
        pushMapping(enterAlias(node), blocked, true);
    }

    void pushMerge(std::uint32_t valueIndex, unsigned blocked) {
        const yaml_node& value = at(valueIndex);
        if (value.kind == yaml_kind::sequence) {
            for (std::uint32_t k = 0; k < value.size; ++k)
                if (!isMapping(childIndex(value, k))) failMerge(at(childIndex(value, k)));
            charge(value);
        } else if (!isMapping(valueIndex)) {
            failMerge(value);
        }
        steps.push_back({valueIndex, 0, blocked, 0, false, false});
    }

    void popStep() {
        merge_step done = steps.back();
        steps.pop_back();
        if (done.mapping) {
            if (at(done.node).anchored) active[done.node] = false;
            --mappingDepth;
            if (done.viaAlias) --aliasDepth;
        }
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
            merge_step& step = steps.back();
            const yaml_node& node = at(step.node);
            if (!step.mapping) {
                if (node.kind == yaml_kind::sequence) {
                    if (step.next == node.size) {
                        popStep();
                    } else {
                        std::uint32_t child = childIndex(node, step.next++);
                        pushMerged(child, step.blocked | step.set);
                    }
                } else if (step.next++ == 0) {
                    pushMerged(step.node, step.blocked);
                } else {
                    popStep();
                }
                continue;
            }
            if (step.next + 1 >= node.size) {  // no key and value left
                popStep();
                continue;
            }
            std::uint32_t keyIndex = childIndex(node, step.next);
            std::uint32_t valueIndex = childIndex(node, step.next + 1);
            step.next += 2;
            if (isMergeKey(at(keyIndex))) {
                charge(at(keyIndex));
                pushMerge(valueIndex, step.blocked);
            } else {
                step.set |= applyKey(keyIndex, valueIndex, hook, step.blocked);
            }
        }
    }

    // One key and its value; returns the field it set, if any.
    unsigned applyKey(std::uint32_t keyIndex, std::uint32_t valueIndex, webhook& hook,
                      unsigned blocked) {
        std::optional<std::string> key = decodeText(keyIndex);
        if (!key) return 0;
        hook_field field = fieldNamed(*key);
        if (field == noField) return 0;  // its value is not interpreted at all
        applyField(field, valueIndex, hook, (blocked & field) != 0);
        return field;
    }

    std::optional<webhook> decodeEntry(std::uint32_t index) {
        return through(index, [&](std::uint32_t i) -> std::optional<webhook> {
            const yaml_node& node = at(i);
            if (node.kind == yaml_kind::scalar) {
                scalar_reading reading = readScalar(node);
                if (reading.isNull) return webhook{};
                mismatch(node, reading.tag, recordType);
                return {};
            }
            if (node.kind == yaml_kind::sequence) {
                collectionMismatch(node, recordType);
                return {};
            }
            webhook hook;
            applyMapping(i, hook);
            return hook;
        });
    }

    std::vector<webhook> decodeRoot() {
        std::vector<webhook> hooks;
        if (tree.empty) return hooks;
        const yaml_node& root = at(tree.root);
        if (root.kind == yaml_kind::scalar) {
            scalar_reading reading = readScalar(root);
            if (!reading.isNull) mismatch(root, reading.tag, recordsType);
            return hooks;
        }
        if (root.kind == yaml_kind::mapping) {
            collectionMismatch(root, recordsType);
            return hooks;
        }
        hooks.reserve(root.size);
        inside(tree.root, [&] {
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
        if (!conversion.mismatches.empty())
            return "yaml: unmarshal errors:" + std::move(conversion.mismatches);
        return hooks;
    } catch (const conversion_failure& failure) {
        return failure.text;
    } catch (const std::bad_alloc&) {
        return std::string("yaml: out of memory");
    } catch (const std::length_error&) {
        return std::string("yaml: out of memory");
    }
}

}  // namespace corvane
