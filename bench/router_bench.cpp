// Router lookup: one hook against 10,000 exact and 1,000 subtree hooks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "service/hooks/webhook_handler.hpp"
#include "service/http/router.hpp"
#include "webhooks/webhook.hpp"

namespace corvane {
namespace {

// The path also serves as the name and, after "k-", as the key, so the targets below can spell out
// a hook's key. A path ending in "/" gives a subtree pattern.
void addHook(router& r, std::string path) {
    webhook hook;
    hook.Name = path;
    hook.Path = path;
    hook.SecretKey = "k-" + path;
    hook.NumSwitches = 3;
    registerPattern(r, "/" + hook.Path, makeWebhookHandler(hook));
}

// Built on the first call and kept until exit, so the returned reference stays valid.
const router& oneHookRouter() {
    static const router r = [] {
        router built;
        addHook(built, "hook-5000");
        return built;
    }();
    return r;
}

const router& manyHooksRouter() {
    static const router r = [] {
        router built;
        for (int i = 0; i < 10000; ++i) addHook(built, "hook-" + std::to_string(i));
        for (int i = 0; i < 1000; ++i) addHook(built, "tree-" + std::to_string(i) + "/");
        return built;
    }();
    return r;
}

struct dispatch_case {
    const char* name;
    // A function instead of a router, so that a router is built when a case first asks for it.
    // dispatchTarget() does so before its timed loop, which keeps the building out of the figures.
    const router& (*routes)();
    std::string_view target;
    std::string_view expectedPath;  // empty: no route
};

void dispatchTarget(benchmark::State& state, const dispatch_case& c) {
    const router& r = c.routes();
    const route_decision first = dispatch(r, "GET", c.target);
    const bool routed = first.kind == route_kind::handler && first.handler != nullptr;
    // An empty expected path demands not_found. Otherwise `routed` is tested first, so the handler
    // is known to be non-null before its hook is read.
    if (c.expectedPath.empty() ? first.kind != route_kind::not_found
                               : !routed || first.handler->hook.Path != c.expectedPath) {
        state.SkipWithError("dispatch did not pick the expected route");
        return;
    }
    for (auto _ : state) {
        route_decision decision = dispatch(r, "GET", c.target);
        benchmark::DoNotOptimize(decision);
    }
}

// The hooks end at hook-9999, so "/hook-50000/a/b" has no route although it begins with the text
// of "/hook-5000".
const dispatch_case dispatchCases[] = {
    {"exact/1_hook", oneHookRouter, "/hook-5000?key=k-hook-5000", "hook-5000"},
    {"exact/11000_hooks", manyHooksRouter, "/hook-5000?key=k-hook-5000", "hook-5000"},
    {"subtree/11000_hooks", manyHooksRouter, "/tree-500/a/b?key=k-tree-500/", "tree-500/"},
    {"no_route/1_hook", oneHookRouter, "/hook-5001/a/b?key=x", ""},
    {"no_route/11000_hooks", manyHooksRouter, "/hook-50000/a/b?key=x", ""},
};

const bool registered = [] {
    for (const dispatch_case& c : dispatchCases) {
        benchmark::RegisterBenchmark((std::string("dispatch/") + c.name).c_str(), dispatchTarget,
                                     c);
    }
    return true;
}();

}  // namespace
}  // namespace corvane
