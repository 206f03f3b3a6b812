// Resolves scalar tags under YAML 1.1 and checks explicitly tagged text against its tag.
#include "webhooks/yaml/yaml_resolve.hpp"

#include "webhooks/yaml/yaml_scalar.hpp"

namespace corvane {

// Decides which YAML 1.1 tag a scalar carries and rejects text that does not fit an explicit one.
// An untagged plain scalar gets its tag from its spelling, an untagged quoted or block scalar is a
// string, and a tagged one is tested with the form checks of yaml_scalar. A misfit leaves as an
// exception that carries the node's line.
void failYamlAt(std::uint32_t line, std::string_view problem) {
    throw yaml_failure{"yaml: line " + std::to_string(line) + ": " + std::string(problem)};
}

std::string shortTag(std::string_view tag) {
    constexpr std::string_view standard = "tag:yaml.org,2002:";
    if (tag.starts_with(standard)) return "!!" + std::string(tag.substr(standard.size()));
    return std::string(tag);
}

std::string shownValue(std::string_view text) {
    // Ten bytes still go whole; eleven become seven plus the dots, so the result is never longer
    // than ten.
    if (text.size() > 10) return std::string(text.substr(0, 7)) + "...";
    return std::string(text);
}

std::string_view plainTag(std::string_view text) {
    if (text.empty()) return nullTag;
    const char lead = text[0];
    if ((lead >= '0' && lead <= '9') || lead == '+' || lead == '-' || lead == '.') {
        if (isInfinityOrNanForm(text)) return floatTag;
        if (isTimestampForm(text)) return timestampTag;
        // Only the form counts here: an integer too large for 64 bits is still !!int.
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

scalar_reading resolveScalar(const yaml_tree& tree, const yaml_node& node) {
    std::string_view text = tree.textOf(node);
    scalar_reading reading;
    if (node.tag == 0) {
        // Quoting decides: a plain 12 is !!int, a quoted "12" is !!str.
        reading.tag = node.plain ? plainTag(text) : strTag;
        reading.isNull = reading.tag == nullTag;
        return reading;
    }
    // A view into tree.tags, so the reading must not outlive the tree.
    reading.tag = tree.tags[node.tag];
    bool fits = true;
    if (reading.tag == intTag) {
        fits = readNumber(text).form == number_reading::integer;
    } else if (reading.tag == floatTag) {
        // Integer text fits as well, so 3 tagged !!float passes.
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
        if (!reading.binary) failYamlAt(node.line, "!!binary value contains invalid base64 data");
    }
    // Tags without a branch above, such as !!str, keep fits true. The message names the tag the
    // text would have if plain: abc tagged !!int is reported as a !!str.
    if (!fits)
        failYamlAt(node.line, "cannot decode " + shortTag(plainTag(text)) + " `" +
                                  shownValue(text) + "` as a " + shortTag(reading.tag));
    return reading;
}

bool isMergeKey(const yaml_tree& tree, const yaml_node& key) {
    if (key.kind != yaml_kind::scalar || tree.textOf(key) != "<<") return false;
    // An untagged "<<" in quotes is an ordinary key.
    return key.tag == 0 ? key.plain : tree.tags[key.tag] == mergeTag;
}

}  // namespace corvane
