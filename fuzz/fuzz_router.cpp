// Fuzz target: path cleaning and router dispatch of arbitrary request targets, checked against
// the plain rules of cleaning, lookup and redirects.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "service/http/request/clean_path.hpp"
#include "service/http/router.hpp"

namespace {

using corvane::route_decision;
using corvane::route_kind;
using corvane::fuzzing::require;

// The patterns overlap in ways the lookup has to tell apart: "/tree/" and "/tree/deeper/" nest,
// "/p" and "/p/" differ only in the last slash, and others hold a blank, doubled slashes, "..", a
// percent sign or a question mark.
const std::vector<std::string> somePatterns = {
    "/hook",    "/tree/", "/tree/deeper/", "/tree/deeper", "/p",   "/p/",
    "/sp ace/", "//lead", "/a/../b",       "/x//y",        "/%41", "/q?x/",
};

// One router with the patterns above, one that also has the catch-all "/".
struct routers {
    corvane::router some;
    corvane::router withRoot;
    routers() {
        for (const std::string& pattern : somePatterns) {
            corvane::webhook hook;
            // The hook's name is set to its pattern, so checkDispatch can tell from the handler
            // alone which route was taken.
            hook.Name = pattern;
            corvane::registerPattern(some, pattern, corvane::makeWebhookHandler(hook));
            corvane::registerPattern(withRoot, pattern, corvane::makeWebhookHandler(hook));
        }
        corvane::webhook root;
        root.Name = "/";
        corvane::registerPattern(withRoot, "/", corvane::makeWebhookHandler(root));
    }
};

// Asks whether this exact text was registered; prefixes play no part here.
bool hasPattern(const corvane::router& r, std::string_view pattern) {
    return r.routes.find(std::string(pattern)) != r.routes.end();
}

// The pattern that takes a clean path: the equal one, else the longest subtree pattern that is a
// prefix of it; empty when none does.
std::string plainLookup(const corvane::router& r, std::string_view path) {
    // The equal pattern goes first: "/tree/deeper" is taken by itself although "/tree/" is a
    // prefix of it.
    if (hasPattern(r, path)) return std::string(path);
    // For "/tree/deeper/x" both "/tree/" (6 bytes) and "/tree/deeper/" (13) are prefixes, and the
    // longer one stays. Two different prefixes of one path cannot have the same length, so the
    // order of the routes does not matter.
    std::string best;
    for (const auto& [pattern, handler] : r.routes)
        if (pattern.back() == '/' && path.starts_with(pattern) && pattern.size() > best.size())
            best = pattern;
    return best;
}

void checkCleaning(std::string_view path) {
    const std::string cleaned = corvane::cleanPath(path);
    require(cleaned.starts_with('/'), "a cleaned path begins with /");
    require(corvane::cleanPath(cleaned) == cleaned, "cleaning a clean path changes nothing");
    // isCleanPath gives its own verdict, so it is held to cleanPath in both directions.
    require(corvane::isCleanPath(path) == (cleaned == path),
            "a path is clean exactly when cleaning leaves it as it is");

    // The round trip below needs decoded bytes, so a path that does not decode is done after the
    // cleaning checks.
    std::string decoded;
    if (!corvane::percentDecodePath(path, decoded)) return;
    const std::string escaped =
        corvane::locationText(corvane::redirect_location{decoded, 0, decoded.size()});
    std::string again;
    // Decoding has to succeed before its result is compared, hence the order of the two
    // conditions.
    require(corvane::percentDecodePath(escaped, again) && again == decoded,
            "an escaped path decodes to the bytes that were escaped");
    // Left unescaped, a "?" or "#" would cut the path short for whoever follows the Location, and
    // a blank would end the target in a request line.
    require(escaped.find_first_of("?# ") == std::string::npos,
            "an escaped path holds no query, fragment or blank");
}

// Dispatches once and holds the decision to the rules of its kind; a redirect is dispatched a
// second time, as a client following it would do.
void checkDispatch(const corvane::router& r, std::string_view method, std::string_view target) {
    const route_decision decision = corvane::dispatch(r, method, target);
    switch (decision.kind) {
        case route_kind::star_options:
        case route_kind::star_bad:
            require(target == "*", "only the target * gets a star answer");
            return;
        // These two outcomes are accepted as they come, without a check against plainLookup.
        case route_kind::bad_request:
        case route_kind::not_found:
            return;
        case route_kind::handler: {
            require(decision.handler != nullptr, "a handler decision names a handler");
            require(decision.location.text.empty(), "a handler decision has no Location");
            // For CONNECT only the two checks above apply, not the path rules below.
            if (method == "CONNECT") return;
            // The path reached a hook only when it is clean; its route follows the lookup rules.
            const std::size_t start =
                target.find('/', target.starts_with('/') ? 0 : target.find("://") + 3);
            const std::string_view rawPath = target.substr(start, target.find('?') - start);
            std::string path;
            require(corvane::percentDecodePath(rawPath, path), "a routed path decodes");
            require(corvane::isCleanPath(path), "only a clean path reaches a hook");
            require(decision.handler->hook.Name == plainLookup(r, path),
                    "the equal pattern wins, else the longest subtree prefix");
            return;
        }
        case route_kind::redirect: {
            require(!decision.location.text.empty(), "a redirect has a Location");
            // Following a redirect never leads to another one.
            const route_decision next =
                corvane::dispatch(r, method, corvane::locationText(decision.location));
            // Any other outcome is accepted here, not_found included; what is ruled out is a chain
            // or loop of redirects.
            require(next.kind != route_kind::redirect, "a redirect target is not redirected again");
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built at the first input and shared by later ones; the checks take the routers as const, so
    // one input leaves no routes behind for the next.
    static const routers table;
    static const std::string_view methods[] = {"GET", "POST", "HEAD", "CONNECT", "OPTIONS", "PUT"};
    if (size < 1) return 0;
    // The first byte picks the method, modulo the six in the list: 7 gives index 1, "POST". The
    // remaining bytes are the target, which may be empty.
    const std::string_view method = methods[data[0] % std::size(methods)];
    const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

    checkCleaning(target.substr(0, target.find('?')));
    checkDispatch(table.some, method, target);
    // With "/" registered, plainLookup finds a pattern for any path that begins with a slash, so
    // this run also covers the fallback that the first router lacks.
    checkDispatch(table.withRoot, method, target);
    return 0;
}
