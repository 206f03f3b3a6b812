// The router of the process: patterns to hook handlers, and the dispatch of a request target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/hooks/webhook_handler.hpp"
#include "service/http/answer/redirect_location.hpp"

namespace corvane {

// A pattern looked up by its hash, computed as the caller walks the path; `slash` stands for a
// "/" after the text, so "path/" is probed without building it.
struct pattern_probe {
    std::string_view text;
    bool slash = false;
    std::size_t hash = 0;
};

// FNV-1a, so a prefix's hash extends to the hash of a longer prefix byte by byte.
struct pattern_hash {
    using is_transparent = void;
    static constexpr std::size_t start = 14695981039346656037ULL;
    static constexpr std::size_t extend(std::size_t hash, char c) {
        return (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    std::size_t operator()(std::string_view text) const;
    std::size_t operator()(const pattern_probe& probe) const { return probe.hash; }
};

struct pattern_equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const pattern_probe& probe, std::string_view pattern) const;
    bool operator()(std::string_view pattern, const pattern_probe& probe) const {
        return (*this)(probe, pattern);
    }
};

struct router {
    // Every pattern; those ending in "/" are the subtree patterns. Nodes never move, so a
    // handler's address stays valid.
    std::unordered_map<std::string, webhook_handler, pattern_hash, pattern_equal> routes;
    // No subtree pattern is longer, so the prefix walk stops here.
    std::size_t longestSubtree = 0;
};

// The process-wide router: filled at start-up, only read while serving.
router& processRouter();

// Adds a route; a pattern registered before ends the process (exit status 2, no log line).
void registerPattern(router& r, std::string pattern, webhook_handler handler);

enum class route_kind { handler, not_found, redirect, star_options, star_bad, bad_request };

struct route_decision {
    route_kind kind = route_kind::not_found;
    const webhook_handler* handler = nullptr;
    redirect_location location;  // for redirect: the Location header's value, unescaped
    std::string_view query;      // for handler: the target after its first "?", else empty
};

// Decides what a request gets from its method and raw target, without touching any hook.
route_decision dispatch(const router& r, std::string_view method, std::string_view target);

}  // namespace corvane
