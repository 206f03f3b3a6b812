// The router of the process: registration, target parsing, redirects and pattern lookup.
#include "service/http/router.hpp"

#include <utility>

#include "base/log.hpp"
#include "service/http/request/clean_path.hpp"

namespace corvane {

std::size_t pattern_hash::operator()(std::string_view text) const {
    std::size_t hash = start;
    for (char c : text) hash = extend(hash, c);
    return hash;
}

bool pattern_equal::operator()(const pattern_probe& probe, std::string_view pattern) const {
    if (!probe.slash) return pattern == probe.text;
    return pattern.size() == probe.text.size() + 1 && pattern.back() == '/' &&
           pattern.starts_with(probe.text);
}

router& processRouter() {
    static router instance;
    return instance;
}

void registerPattern(router& r, std::string pattern, webhook_handler handler) {
    if (r.routes.contains(std::string_view(pattern)))
        abortStartup("http: multiple registrations for " + pattern);
    if (!pattern.empty() && pattern.back() == '/' && pattern.size() > r.longestSubtree)
        r.longestSubtree = pattern.size();
    r.routes.emplace(std::move(pattern), std::move(handler));
}

namespace {

// The pieces of a request target that routing needs; all views into the target.
struct target_parts {
    std::string_view origin;  // "scheme://authority" of an absolute-form target, else empty
    std::string_view path;    // still percent-encoded
    std::string_view query;   // after the first "?", empty when there is none
};

route_decision decided(route_kind kind) {
    route_decision decision;
    decision.kind = kind;
    return decision;
}

route_decision routedTo(const webhook_handler* handler, std::string_view query) {
    route_decision decision = decided(route_kind::handler);
    decision.handler = handler;
    decision.query = query;
    return decision;
}

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) {
    return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of "scheme://" at the start of the text, or 0 when it does not start so.
std::size_t schemePrefixLength(std::string_view text) {
    std::size_t colon = text.find("://");
    if (colon == 0 || colon == std::string_view::npos || !isAlpha(text[0])) return 0;
    for (std::size_t i = 1; i < colon; ++i)
        if (!isSchemeChar(text[i])) return 0;
    return colon + 3;
}

// Origin form "/path?query", absolute form "scheme://host/path?query", and for CONNECT also
// authority form "host:port" (no path). False for anything else.
bool splitTarget(std::string_view target, bool connect, target_parts& parts) {
    std::size_t question = target.find('?');
    std::string_view beforeQuery = target.substr(0, question);
    if (question != std::string_view::npos) parts.query = target.substr(question + 1);
    if (!beforeQuery.empty() && beforeQuery[0] == '/') {
        parts.path = beforeQuery;
        return true;
    }
    if (std::size_t scheme = schemePrefixLength(beforeQuery); scheme != 0) {
        std::size_t slash = beforeQuery.find('/', scheme);
        if (slash == std::string_view::npos) slash = beforeQuery.size();
        parts.origin = beforeQuery.substr(0, slash);
        parts.path = beforeQuery.substr(slash);
        return true;
    }
    if (connect && !beforeQuery.empty() && beforeQuery.find('/') == std::string_view::npos)
        return true;
    return false;
}

route_decision redirectTo(std::string_view origin, std::string_view path, bool slash,
                          std::string_view query) {
    route_decision decision = decided(route_kind::redirect);
    // The path is escaped as the Location is sent: escaped, it may be three times as long.
    redirect_location& location = decision.location;
    std::string& text = location.text;
    text.reserve(origin.size() + path.size() + query.size() + 2);
    text.append(origin);
    location.escapedFrom = text.size();
    text.append(path);
    location.escapedTo = text.size();
    if (slash) text.push_back('/');
    if (!query.empty()) {
        text.push_back('?');
        text.append(query);
    }
    return decision;
}

// The handler of the longest subtree pattern that is a prefix of the path, or null. One pass
// over the path: the hash of each prefix ending in "/" extends the previous one.
const webhook_handler* longestSubtreeMatch(const router& r, std::string_view path) {
    const webhook_handler* found = nullptr;
    std::size_t hash = pattern_hash::start;
    std::size_t limit = path.size() < r.longestSubtree ? path.size() : r.longestSubtree;
    for (std::size_t i = 0; i < limit; ++i) {
        hash = pattern_hash::extend(hash, path[i]);
        if (path[i] != '/') continue;
        auto route = r.routes.find(pattern_probe{path.substr(0, i + 1), false, hash});
        if (route != r.routes.end()) found = &route->second;
    }
    return found;
}

}  // namespace

route_decision dispatch(const router& r, std::string_view method, std::string_view target) {
    if (target == "*")
        return decided(method == "OPTIONS" ? route_kind::star_options : route_kind::star_bad);

    const bool connect = method == "CONNECT";
    target_parts parts;
    if (!splitTarget(target, connect, parts)) return decided(route_kind::bad_request);

    // Most paths carry no escape and need no cleaning: then nothing is copied.
    std::string decoded;
    std::string_view requestPath = parts.path;
    if (requestPath.find('%') != std::string_view::npos) {
        if (!percentDecodePath(requestPath, decoded)) return decided(route_kind::bad_request);
        requestPath = decoded;
    }
    std::string cleaned;
    std::string_view path = requestPath;
    if (!connect && !isCleanPath(requestPath)) {
        cleaned = cleanPath(requestPath);
        path = cleaned;
    }

    const std::size_t hash = pattern_hash{}(path);
    auto exact = r.routes.find(pattern_probe{path, false, hash});
    if (exact == r.routes.end() && !path.empty() && path.back() != '/' &&
        r.routes.contains(pattern_probe{path, true, pattern_hash::extend(hash, '/')}))
        return redirectTo({}, path, true, parts.query);

    if (path != requestPath) return redirectTo(parts.origin, path, false, parts.query);

    if (exact != r.routes.end()) return routedTo(&exact->second, parts.query);
    if (const webhook_handler* subtree = longestSubtreeMatch(r, path))
        return routedTo(subtree, parts.query);
    return decided(route_kind::not_found);
}

}  // namespace corvane
