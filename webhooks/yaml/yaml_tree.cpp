// Builds the node tree of the first document from libyaml's events, with the limits libyaml lacks.
#include "webhooks/yaml/yaml_tree.hpp"

#include <yaml.h>

#include <limits>
#include <optional>
#include <unordered_map>

#include "webhooks/yaml/yaml_feed.hpp"

namespace corvane {
namespace {

std::string lineError(std::size_t zeroBasedLine, std::string_view problem) {
    std::string text = "yaml: line " + std::to_string(zeroBasedLine + 1) + ": ";
    text.append(problem);
    return text;
}

std::string parserError(const yaml_parser_t& parser) {
    std::string problem = parser.problem ? parser.problem
                          : parser.error == YAML_MEMORY_ERROR
                              ? "out of memory"
                              : "unknown problem parsing YAML content";
    // The reader knows only a byte offset, not a line.
    if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR)
        return lineError(parser.problem_mark.line, problem);
    return "yaml: " + problem;
}

std::uint32_t lineOf(const yaml_mark_t& mark) {
    constexpr std::size_t largest = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(mark.line < largest ? mark.line + 1 : largest);
}

struct parser_guard {
    yaml_parser_t parser;
    bool ready;
    parser_guard() : ready(yaml_parser_initialize(&parser) != 0) {}
    ~parser_guard() { yaml_parser_delete(&parser); }
    parser_guard(const parser_guard&) = delete;
    parser_guard& operator=(const parser_guard&) = delete;
};

struct event_guard {
    yaml_event_t event{};
    ~event_guard() { yaml_event_delete(&event); }
};

constexpr std::size_t largestIndex = std::numeric_limits<std::uint32_t>::max();

// libyaml looks at every open flow collection for each token it reads, so text deep inside flow
// collections costs time in proportion to their depth: 10,000 levels around 100 KB of values
// would take many seconds. The sum of those depths over all events is held to this, which
// takes libyaml a second or two; documents of any usual shape stay far below it.
constexpr std::uint64_t maxFlowWork = 200'000'000;

struct tree_builder {
    yaml_tree tree;
    // Children of every open collection, innermost last; moved to tree.children at its end.
    std::vector<std::uint32_t> pending;
    struct open_collection {
        std::uint32_t node;
        std::size_t firstPending;
        bool flow;
    };
    std::vector<open_collection> open;
    std::size_t openFlow = 0;    // open flow collections
    std::uint64_t flowWork = 0;  // openFlow summed over the events so far
    std::unordered_map<std::string, std::uint32_t> anchorNodes;
    std::unordered_map<std::string, std::uint32_t> tagIndex;

    std::uint32_t internTag(const yaml_char_t* tag) {
        if (tag == nullptr) return 0;
        std::string name(reinterpret_cast<const char*>(tag));
        auto [it, added] = tagIndex.try_emplace(name, static_cast<std::uint32_t>(tree.tags.size()));
        if (added) tree.tags.push_back(std::move(name));
        return it->second;
    }

    // The node's index, or nothing when the tree cannot count that far.
    std::optional<std::uint32_t> add(yaml_node node, const yaml_char_t* anchor) {
        if (tree.nodes.size() >= largestIndex) return {};
        auto index = static_cast<std::uint32_t>(tree.nodes.size());
        if (anchor != nullptr) {
            // Known from the anchor on, so an alias inside the anchored value finds it; the
            // conversion refuses such a value when it meets it.
            std::string name(reinterpret_cast<const char*>(anchor));
            node.anchored = true;
            anchorNodes.insert_or_assign(name, index);
            tree.anchorNames.emplace(index, std::move(name));
        }
        tree.nodes.push_back(node);
        return index;
    }

    void attach(std::uint32_t index) {
        if (open.empty()) {
            tree.root = index;
            tree.empty = false;
        } else {
            pending.push_back(index);
        }
    }

    std::optional<std::string> countFlowWork(const yaml_event_t& event) {
        flowWork += openFlow;
        if (flowWork <= maxFlowWork) return {};
        return lineError(event.start_mark.line,
                         "too much content inside deeply nested flow collections");
    }

    std::optional<std::string> startCollection(const yaml_event_t& event, yaml_kind kind, bool flow,
                                               const yaml_char_t* anchor, const yaml_char_t* tag) {
        if (open.size() >= maxYamlDepth)
            return lineError(event.start_mark.line,
                             "exceeded max depth of " + std::to_string(maxYamlDepth));
        yaml_node node;
        node.kind = kind;
        node.line = lineOf(event.start_mark);
        node.tag = internTag(tag);
        auto index = add(node, anchor);
        if (!index) return "yaml: document too large";
        open.push_back({*index, pending.size(), flow});
        openFlow += flow;
        return {};
    }

    std::optional<std::string> endCollection() {
        open_collection done = open.back();
        open.pop_back();
        openFlow -= done.flow;
        std::size_t count = pending.size() - done.firstPending;
        if (tree.children.size() + count >= largestIndex) return "yaml: document too large";
        yaml_node& node = tree.nodes[done.node];
        node.start = static_cast<std::uint32_t>(tree.children.size());
        node.size = static_cast<std::uint32_t>(count);
        tree.children.insert(tree.children.end(), pending.begin() + done.firstPending,
                             pending.end());
        pending.resize(done.firstPending);
        attach(done.node);
        return {};
    }

    std::optional<std::string> scalar(const yaml_event_t& event) {
        const auto& data = event.data.scalar;
        yaml_node node;
        node.kind = yaml_kind::scalar;
        node.line = lineOf(event.start_mark);
        node.tag = internTag(data.tag);
        node.plain = data.style == YAML_PLAIN_SCALAR_STYLE;
        if (data.length >= largestIndex - tree.text.size()) return "yaml: document too large";
        node.start = static_cast<std::uint32_t>(tree.text.size());
        node.size = static_cast<std::uint32_t>(data.length);
        tree.text.append(reinterpret_cast<const char*>(data.value), data.length);
        auto index = add(node, data.anchor);
        if (!index) return "yaml: document too large";
        attach(*index);
        return {};
    }

    std::optional<std::string> alias(const yaml_event_t& event) {
        std::string name(reinterpret_cast<const char*>(event.data.alias.anchor));
        auto found = anchorNodes.find(name);
        if (found == anchorNodes.end())
            return lineError(event.start_mark.line, "unknown anchor '" + name + "' referenced");
        yaml_node node;
        node.kind = yaml_kind::alias;
        node.line = lineOf(event.start_mark);
        node.start = found->second;
        auto index = add(node, nullptr);
        if (!index) return "yaml: document too large";
        attach(*index);
        return {};
    }
};

std::variant<yaml_tree, std::string> parseEvents(yaml_parser_t& parser, std::size_t textSize) {
    tree_builder builder;
    // Address space only: pages that are never written take no memory. A node is seldom
    // shorter than four bytes of text.
    builder.tree.nodes.reserve(textSize / 4 + 16);
    builder.tree.text.reserve(textSize);
    while (true) {
        event_guard current;
        if (!yaml_parser_parse(&parser, &current.event)) return parserError(parser);
        const yaml_event_t& event = current.event;
        std::optional<std::string> failure = builder.countFlowWork(event);
        if (failure) return std::move(*failure);
        switch (event.type) {
            case YAML_STREAM_END_EVENT:
                return std::move(builder.tree);
            case YAML_DOCUMENT_END_EVENT:
                // After "..." nothing more is read. Without it, what follows the root node must
                // start a document or end the stream; libyaml would take stray text such as a
                // second "]" for the start of another document, yet it belongs to this one.
                if (!event.data.document_end.implicit) return std::move(builder.tree);
                if (event_guard next; !yaml_parser_parse(&parser, &next.event))
                    return parserError(parser);
                return std::move(builder.tree);
            case YAML_DOCUMENT_START_EVENT:
                // libyaml also accepts 1.2, whose rules differ from the ones applied here.
                if (const auto* version = event.data.document_start.version_directive;
                    version != nullptr && (version->major != 1 || version->minor != 1))
                    failure = lineError(event.start_mark.line, "found incompatible YAML document");
                break;
            case YAML_SEQUENCE_START_EVENT:
                failure = builder.startCollection(
                    event, yaml_kind::sequence,
                    event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE,
                    event.data.sequence_start.anchor, event.data.sequence_start.tag);
                break;
            case YAML_MAPPING_START_EVENT:
                failure = builder.startCollection(
                    event, yaml_kind::mapping,
                    event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE,
                    event.data.mapping_start.anchor, event.data.mapping_start.tag);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                failure = builder.endCollection();
                break;
            case YAML_SCALAR_EVENT:
                failure = builder.scalar(event);
                break;
            case YAML_ALIAS_EVENT:
                failure = builder.alias(event);
                break;
            case YAML_NO_EVENT:
            case YAML_STREAM_START_EVENT:
                break;
        }
        if (failure) return std::move(*failure);
    }
}

}  // namespace

std::variant<yaml_tree, std::string> parseYamlDocument(std::string_view text) {
    parser_guard guard;
    if (!guard.ready) return std::string("yaml: out of memory");
    yaml_feed feed(text);
    yaml_parser_set_input(&guard.parser, readYamlFeed, &feed);
    return parseEvents(guard.parser, text.size());
}

}  // namespace corvane
