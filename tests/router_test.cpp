// The router: cleaning and slash redirects, exact and subtree lookup, "*", CONNECT, absolute
// targets, bad escapes, duplicate registration.
#include "service/http/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/answer/redirect_body.hpp"

namespace {

using corvane::dispatch;
using corvane::registerPattern;
using corvane::route_decision;
using corvane::route_kind;
using corvane::router;

// Each route's hook is named after its pattern, so a decision shows which route it took.
corvane::webhook_handler handlerNamed(std::string_view name) {
    // Only Name is set, and it is what describe() reads back from the handler a decision points
    // to. That makes the pattern text enough to tell one route from another.
    corvane::webhook hook;
    hook.Name = name;
    return corvane::makeWebhookHandler(hook);
}

// Registers the patterns in the order given. A list must not hold the same pattern twice, because
// a second registration ends the process, as the death test below shows.
void fill(router& r, const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) registerPattern(r, p, handlerNamed(p));
}

// One request and the decision it must get. The kinds other than handler and redirect have nothing
// more to compare, so their rows leave expected empty.
struct row {
    std::string method;
    std::string target;
    route_kind kind;
    std::string expected;  // the route's pattern for handler, the Location for redirect
};

// Turns a decision into one line of text, so that a failed comparison prints both the kind and the
// route or Location. The handler pointer is followed only for the handler kind, and the location
// is read only for a redirect; for the other kinds the name of the kind is the whole text.
std::string describe(const route_decision& d) {
    switch (d.kind) {
        case route_kind::handler:
            return "handler " + d.handler->hook.Name;
        case route_kind::not_found:
            return "not_found";
        case route_kind::redirect:
            return "redirect " + corvane::locationText(d.location);
        case route_kind::star_options:
            return "star_options";
        case route_kind::star_bad:
            return "star_bad";
        case route_kind::bad_request:
            return "bad_request";
    }
    return "?";
}

// Gives the text that describe() must produce for the row's decision. A redirect goes through
// plainLocation and locationText, so both sides of the comparison are written out by the same
// function.
std::string describe(const row& r) {
    route_decision d;
    d.kind = r.kind;
    if (r.kind == route_kind::redirect) d.location = corvane::plainLocation(r.expected);
    // A row has no handler object, so the handler kind must not reach describe(d), which would
    // follow d.handler. Its text is put together from the pattern on the next line instead.
    if (r.kind != route_kind::handler) return describe(d);
    return "handler " + r.expected;
}

// Runs each row through dispatch and compares the two texts, with the method and target printed on
// failure. A row that fails does not stop the ones after it.
void expectRows(const router& r, const std::vector<row>& rows) {
    for (const row& x : rows) {
        route_decision d = dispatch(r, x.method, x.target);
        EXPECT_EQ(describe(d), describe(x)) << x.method << " " << x.target;
        if (d.kind == route_kind::handler) {
            // A decision for a handler must not carry a Location as well.
            EXPECT_TRUE(d.location.text.empty());
            // The handler reads the key from this query.
            const auto question = x.target.find('?');
            // The query is what follows the first '?', not decoded: "/hook?key=%zz" gives
            // "key=%zz", and a target with no '?' gives an empty query. The substr is in range
            // even when '?' is the last character, since it then starts at the end of the string.
            EXPECT_EQ(d.query, question == std::string::npos
                                   ? std::string_view()
                                   : std::string_view(x.target).substr(question + 1))
                << x.target;
        }
    }
}

// Short names that keep the tables below readable. The two star kinds are needed by few rows and
// are written in full there.
constexpr auto handler = route_kind::handler;
constexpr auto not_found = route_kind::not_found;
constexpr auto redirect = route_kind::redirect;
constexpr auto bad_request = route_kind::bad_request;

// Patterns as "/" + Path makes them: exact, subtree, both forms of one path, a space, and the
// forms that no GET or POST can reach.
const std::vector<std::string> hookPatterns = {
    "/hook",    "/tree/", "/tree/deeper/", "/p",    "/p/",      "/with space",
    "/sp ace/", "//lead", "/a/../b",       "/x//y", "/dot/./z", "/Case",
};

// A pattern that ends in a slash takes its own path and everything below it, and the longest such
// pattern wins; a pattern without the slash takes only itself. So "/tree/deeperx" goes to
// "/tree/", because "/tree/deeper/" needs a slash after "deeper", and "/hook/" is not found
// although "/hook" exists. The method plays no part in the choice, as the DELETE row shows.
TEST(Router, ExactAndSubtreeLookup) {
    router r;
    fill(r, hookPatterns);
    expectRows(r, {
                      {"GET", "/hook", handler, "/hook"},
                      {"GET", "/hook?key=abc&x", handler, "/hook"},
                      {"POST", "/hook?key=abc", handler, "/hook"},
                      {"DELETE", "/hook", handler, "/hook"},
                      {"GET", "/hook/", not_found, ""},
                      {"GET", "/hook/more", not_found, ""},
                      {"GET", "/hookx", not_found, ""},
                      {"GET", "/tree/", handler, "/tree/"},
                      {"GET", "/tree/a", handler, "/tree/"},
                      {"GET", "/tree/a/b/c/", handler, "/tree/"},
                      {"GET", "/tree/deeper/", handler, "/tree/deeper/"},
                      {"GET", "/tree/deeper/x/y", handler, "/tree/deeper/"},
                      {"GET", "/tree/deeperx", handler, "/tree/"},
                      {"GET", "/treex", not_found, ""},
                      {"GET", "/", not_found, ""},
                      {"GET", "/unknown", not_found, ""},
                      // P and P/ side by side: the exact path goes to P, the rest below to P/.
                      {"GET", "/p", handler, "/p"},
                      {"GET", "/p?key=k", handler, "/p"},
                      {"GET", "/p/", handler, "/p/"},
                      {"GET", "/p/q", handler, "/p/"},
                      // Matching is byte for byte.
                      {"GET", "/Case", handler, "/Case"},
                      {"GET", "/case", not_found, ""},
                      {"GET", "/CASE", not_found, ""},
                      {"GET", "/HOOK", not_found, ""},
                  });
}

// The target is split at '?' first and its path is then decoded once. An escaped "%3F" is
// therefore a character of the path and starts no query, and "%2520" becomes "%20", which matches
// no pattern with a space. A '+' stays a plus sign. An incomplete or non-hex escape is a bad
// request in the path, for CONNECT too, but is let through in the query.
TEST(Router, PathIsPercentDecodedBeforeMatching) {
    router r;
    fill(r, hookPatterns);
    expectRows(r, {
                      {"GET", "/with%20space", handler, "/with space"},
                      {"GET", "/with%20space?key=k", handler, "/with space"},
                      {"GET", "/%68%6F%6f%6B", handler, "/hook"},
                      {"GET", "/tree%2F", handler, "/tree/"},
                      {"GET", "/tree%2fdeeper%2Fz", handler, "/tree/deeper/"},
                      {"GET", "/hook%3Fkey=k", not_found, ""},
                      {"GET", "/with+space", not_found, ""},
                      {"GET", "/with%2520space", not_found, ""},
                      {"GET", "/bad%zz", bad_request, ""},
                      {"GET", "/bad%", bad_request, ""},
                      {"GET", "/bad%4", bad_request, ""},
                      {"GET", "/hook?key=%zz", handler, "/hook"},
                      {"CONNECT", "/bad%g0", bad_request, ""},
                  });
}

// When no exact pattern matches but the path plus "/" is registered, the answer is a redirect to
// that pattern. This comes before the search for a shorter subtree: "/tree/deeper" is sent to
// "/tree/deeper/" and not handed to "/tree/". The query moves along unchanged, while a bare '?'
// with nothing after it is dropped. The path is escaped again in the Location, so "/sp ace/" is
// written "/sp%20ace/".
TEST(Router, SlashRedirectForSubtreeWithoutItsFinalSlash) {
    router r;
    fill(r, hookPatterns);
    expectRows(r, {
                      {"GET", "/tree", redirect, "/tree/"},
                      {"GET", "/tree?key=s3cret&x=1", redirect, "/tree/?key=s3cret&x=1"},
                      {"GET", "/tree?", redirect, "/tree/"},
                      {"POST", "/tree?key=s3cret", redirect, "/tree/?key=s3cret"},
                      {"HEAD", "/tree", redirect, "/tree/"},
                      {"PUT", "/tree", redirect, "/tree/"},
                      {"GET", "/tree/deeper", redirect, "/tree/deeper/"},
                      {"GET", "/sp%20ace", redirect, "/sp%20ace/"},
                      // Cleaning first, then the slash: one redirect straight to the pattern.
                      {"GET", "//tree?a=b", redirect, "/tree/?a=b"},
                      {"GET", "/x/../tree", redirect, "/tree/"},
                      // An exact pattern takes precedence over the slash redirect.
                      {"GET", "/p", handler, "/p"},
                  });
}

// Cleaning merges repeated slashes, resolves "." and ".." and keeps a final slash. It works on the
// decoded path, so "%2e%2E" climbs a level just as ".." does, and ".." at the root stays at the
// root. It also comes before the lookup: "/tree/.." is redirected to "/" although no pattern here
// takes "/". In the Location a decoded '?' must be escaped again, as in "/tree/a%3Fb/", or the
// rest of the path would be read as a query.
TEST(Router, UncleanPathsRedirectToTheirCleanForm) {
    router r;
    fill(r, hookPatterns);
    expectRows(r, {
                      {"GET", "/tree//a", redirect, "/tree/a"},
                      {"GET", "/tree//a?key=k&x=%20", redirect, "/tree/a?key=k&x=%20"},
                      {"POST", "/hook/.?key=k", redirect, "/hook?key=k"},
                      {"GET", "/tree/./a/", redirect, "/tree/a/"},
                      {"GET", "/tree/x/../a", redirect, "/tree/a"},
                      {"GET", "/tree/..", redirect, "/"},
                      {"GET", "/../hook", redirect, "/hook"},
                      {"GET", "/tree/%2e%2E/hook", redirect, "/hook"},
                      {"GET", "/tree/a%2F%2Fb", redirect, "/tree/a/b"},
                      {"GET", "/tree/a%20b//c", redirect, "/tree/a%20b/c"},
                      {"GET", "/tree/a%3Fb/./", redirect, "/tree/a%3Fb/"},
                      {"GET", "/tree/%22%3C//", redirect, "/tree/%22%3C/"},
                      // Patterns that need cleaning are never reached with GET or POST.
                      {"GET", "//lead", redirect, "/lead"},
                      {"POST", "//lead?key=k", redirect, "/lead?key=k"},
                      {"GET", "/a/../b", redirect, "/b"},
                      {"GET", "/x//y", redirect, "/x/y"},
                      {"GET", "/dot/./z", redirect, "/dot/z"},
                  });
}

// The host takes no part in the lookup: example.test and other.test:8080 reach the same patterns.
// The scheme may be in upper case, but the path is still matched byte for byte. An empty path
// counts as unclean and is redirected to "/", with its query kept. A cleaning redirect repeats the
// scheme, user, host and port as they came.
TEST(Router, AbsoluteFormUsesTheUrlPathAndKeepsSchemeAndHostInRedirects) {
    router r;
    fill(r, hookPatterns);
    expectRows(r, {
                      {"GET", "http://example.test/hook?key=k", handler, "/hook"},
                      {"GET", "http://other.test:8080/tree/a", handler, "/tree/"},
                      {"GET", "HTTP://example.test/with%20space", handler, "/with space"},
                      {"GET", "http://example.test/Hook", not_found, ""},
                      {"GET", "http://example.test/tree//a?x=1", redirect,
                       "http://example.test/tree/a?x=1"},
                      {"GET", "https://u@example.test:1/a/../hook", redirect,
                       "https://u@example.test:1/hook"},
                      {"GET", "http://example.test", redirect, "http://example.test/"},
                      {"GET", "http://example.test?key=k", redirect, "http://example.test/?key=k"},
                      // The slash redirect names the path alone.
                      {"GET", "http://example.test/tree?key=k", redirect, "/tree/?key=k"},
                      {"GET", "http://example.test/bad%", bad_request, ""},
                  });
}

// A CONNECT path is looked up just as it is after decoding. "/tree//a" therefore goes straight to
// "/tree/", patterns such as "//lead" can be reached, and "/hook/.." is not found where a GET
// would be redirected to "/". A target of host and port alone is well formed for CONNECT and ends
// as not found, while the same target with GET is a bad request.
TEST(Router, ConnectSkipsCleaningAndCanOnlyGetTheSlashRedirect) {
    router r;
    fill(r, hookPatterns);
    expectRows(r, {
                      {"CONNECT", "example.test:443", not_found, ""},
                      {"CONNECT", "/hook", handler, "/hook"},
                      {"CONNECT", "/tree//a", handler, "/tree/"},
                      {"CONNECT", "//lead", handler, "//lead"},
                      {"CONNECT", "/a/../b", handler, "/a/../b"},
                      {"CONNECT", "/x//y", handler, "/x//y"},
                      {"CONNECT", "/hook/..", not_found, ""},
                      {"CONNECT", "/tree?key=k", redirect, "/tree/?key=k"},
                      {"CONNECT", "/with%20space", handler, "/with space"},
                  });
}

TEST(Router, StarTargetAndUnparsableTargets) {
    router r;
    // With "/" registered, any target that got as far as the lookup with a rooted path would find
    // a handler. A bad_request row therefore shows that the target was refused before the lookup.
    fill(r, {"/"});
    // Only the exact method "OPTIONS" gives star_options; "options" in lower case counts as
    // another method. The star has to be the whole target, so "*x" and "**" are refused as
    // unparsable. A target with neither a leading slash nor a valid scheme is refused too: "1http"
    // starts with a digit, and "://" has no scheme at all.
    expectRows(r, {
                      {"OPTIONS", "*", route_kind::star_options, ""},
                      {"GET", "*", route_kind::star_bad, ""},
                      {"POST", "*", route_kind::star_bad, ""},
                      {"options", "*", route_kind::star_bad, ""},
                      {"OPTIONS", "/", handler, "/"},
                      {"GET", "hook", bad_request, ""},
                      {"GET", "", bad_request, ""},
                      {"GET", "?key=k", bad_request, ""},
                      {"GET", "*x", bad_request, ""},
                      {"OPTIONS", "**", bad_request, ""},
                      {"GET", "example.test:443", bad_request, ""},
                      {"GET", "1http://example.test/", bad_request, ""},
                      {"GET", "://example.test/", bad_request, ""},
                      {"CONNECT", "", bad_request, ""},
                  });
}

// "/" ends in a slash, so it is the subtree that holds every rooted path, and it takes "/hook/",
// which has no other match. It does not stop redirects: "/tree" still goes to "/tree/", and
// unclean paths are still cleaned first. The CONNECT target of host and port is not covered by "/"
// and stays not found.
TEST(Router, EmptyPathIsACatchAllForCleanPaths) {
    router r;
    fill(r, {"/", "/hook", "/tree/"});
    expectRows(r, {
                      {"GET", "/", handler, "/"},
                      {"GET", "/?key=k", handler, "/"},
                      {"GET", "/anything/else", handler, "/"},
                      {"GET", "/hook", handler, "/hook"},
                      {"GET", "/hook/", handler, "/"},
                      {"GET", "/hook/x", handler, "/"},
                      {"GET", "/tree/x", handler, "/tree/"},
                      {"GET", "/tree", redirect, "/tree/"},
                      {"GET", "/a//b", redirect, "/a/b"},
                      {"GET", "/a/./b", redirect, "/a/b"},
                      {"CONNECT", "example.test:443", not_found, ""},
                  });
}

// An empty router must still work. The cleaning redirect and the answer to "*" depend on no
// pattern, so they come out the same as with hooks.
TEST(Router, NoHooksMeansNotFoundForEveryCleanPath) {
    router r;
    expectRows(r, {
                      {"GET", "/", not_found, ""},
                      {"POST", "/hook?key=k", not_found, ""},
                      {"GET", "/tree/", not_found, ""},
                      {"GET", "/a//b", redirect, "/a/b"},
                      {"OPTIONS", "*", route_kind::star_options, ""},
                  });
}

TEST(Router, LongestSubtreeWinsWhateverTheRegistrationOrder) {
    std::vector<std::string> patterns = {"/", "/a/", "/a/b/", "/a/b/c/", "/a/b/c"};
    // next_permutation steps upward from the current order and stops after the last one, so the
    // list must start sorted for the loop to visit all 120 orders of the five patterns.
    std::sort(patterns.begin(), patterns.end());
    do {
        // Each order needs a new router, because registering the same patterns again in the old
        // one would end the process.
        router r;
        fill(r, patterns);
        expectRows(r, {
                          {"GET", "/a/b/c/d", handler, "/a/b/c/"},
                          {"GET", "/a/b/c/", handler, "/a/b/c/"},
                          {"GET", "/a/b/c", handler, "/a/b/c"},
                          {"GET", "/a/b/cd", handler, "/a/b/"},
                          {"GET", "/a/b/x/y", handler, "/a/b/"},
                          {"GET", "/a/x", handler, "/a/"},
                          {"GET", "/a/b", redirect, "/a/b/"},
                          {"GET", "/ab", handler, "/"},
                          {"GET", "/", handler, "/"},
                      });
    } while (std::next_permutation(patterns.begin(), patterns.end()));
}

TEST(Router, ManyHooksEachReachTheirOwn) {
    router r;
    std::vector<std::string> patterns;
    // 20000 patterns, half exact and half subtrees. Many names are prefixes of others, such as
    // "/h7" and "/h70", so a lookup that stopped at a shorter prefix would give the wrong hook.
    for (int i = 0; i < 10000; ++i) {
        patterns.push_back("/h" + std::to_string(i));
        patterns.push_back("/t" + std::to_string(i) + "/");
    }
    fill(r, patterns);
    // Every seventh number is tried, 0 to 9996, which makes 1429 rounds of four rows. The lookups
    // run only after all patterns are in, so each one faces the full table.
    for (int i = 0; i < 10000; i += 7) {
        std::string n = std::to_string(i);
        expectRows(r, {
                          {"GET", "/h" + n, handler, "/h" + n},
                          {"GET", "/t" + n + "/x/y", handler, "/t" + n + "/"},
                          {"GET", "/t" + n, redirect, "/t" + n + "/"},
                          {"GET", "/h" + n + "/", not_found, ""},
                      });
    }
}

// Following a redirect never leads to another one: the slash redirect names a registered
// subtree pattern, and a cleaned path gets its slash, if it needs one, in the same answer.
TEST(Router, ARedirectTargetIsNeverRedirectedAgain) {
    router r;
    // The patterns put an exact path beside subtrees of the same letters. "/.a/" and "/ ./" have
    // segments that contain a dot without being "." or "..", so cleaning must leave them alone.
    fill(r, {"/a/", "/a/a", "/a/a/a/", "/.a/", "/ ./"});
    // Slash and dot appear both plain and escaped, so the generated paths mix forms that decode to
    // the same character. None of the pieces is a broken escape.
    const std::vector<std::string_view> pieces = {"/", ".", "a", "%2F", "%2e", "%20"};
    std::vector<std::string> targets = {"/"};
    // Builds every string of up to six pieces after the first "/". Each round extends only the
    // strings added by the round before, which lie from begin to end: 1 + 6 + 36 + 216 + 1296 +
    // 7776 + 46656 = 55987 targets. The end is taken before the inner loop because push_back makes
    // the vector grow, and indexes are used because growth would invalidate iterators.
    for (std::size_t begin = 0, round = 0; round < 6; ++round) {
        const std::size_t end = targets.size();
        for (std::size_t i = begin; i < end; ++i)
            for (std::string_view piece : pieces)
                targets.push_back(targets[i] + std::string(piece));
        begin = end;
    }
    int redirects = 0;
    for (const std::string& target : targets) {
        const route_decision first = dispatch(r, "GET", target + "?key=k");
        // All targets start with a slash and have whole escapes, so a refusal here would be an
        // error in itself. ASSERT ends the test at the first one, which avoids thousands of
        // repeated messages.
        ASSERT_NE(first.kind, route_kind::bad_request) << target;
        if (first.kind != route_kind::redirect) continue;
        ++redirects;
        const std::string location = corvane::locationText(first.location);
        // The query must come through the redirect unchanged and at the very end, since the
        // Location is used as the next target as it stands.
        ASSERT_TRUE(location.ends_with("?key=k")) << target << " -> " << location;
        const route_decision second = dispatch(r, "GET", location);
        // The second answer may be a handler or not found. A Location that was not fully cleaned,
        // or that lost an escape, would show up here as another redirect or as a bad request.
        EXPECT_NE(second.kind, route_kind::redirect)
            << target << " -> " << location << " -> " << corvane::locationText(second.location);
        EXPECT_NE(second.kind, route_kind::bad_request) << target << " -> " << location;
    }
    // Without this count the test would also pass if dispatch never redirected, because the loop
    // skips the other kinds.
    EXPECT_GT(redirects, 1000);
}

TEST(RedirectBody, LinksToTheEscapedLocation) {
    EXPECT_EQ(corvane::redirectBody("/tree/?key=k"),
              "<a href=\"/tree/?key=k\">Moved Permanently</a>.\n\n");
    // The five characters &, <, >, " and ' are replaced, so the location cannot end the href
    // attribute or open a tag. '?' and '=' stay as they are.
    EXPECT_EQ(corvane::redirectBody("/t/?a=1&b=\"<x>'"),
              "<a href=\"/t/?a=1&amp;b=&#34;&lt;x&gt;&#39;\">Moved Permanently</a>.\n\n");
}

TEST(RedirectBody, PiecesOfAnyLimitMakeTheWholeBody) {
    // Each of the 3000 '&' grows to the five characters of "&amp;", so this body is over 15000
    // characters long. That takes many pieces at a limit of 1000, with cuts falling among the
    // escapes.
    const std::string longQuery = "/h?" + std::string(3000, '&') + "x'<>\"" + std::string(50, 'a');
    for (const std::string& location :
         {std::string("/tree/?key=k"), std::string("/t/?a=1&b=\"<x>'"), longQuery}) {
        const std::string whole = corvane::redirectBody(location);
        const corvane::redirect_location plain = corvane::plainLocation(location);
        // The length is worked out separately from the body and must count the escaped characters,
        // not those of the location.
        EXPECT_EQ(corvane::redirectBodyLength(plain), whole.size()) << location;
        for (const std::size_t limit : {1u, 4u, 5u, 16u, 1000u, 16384u}) {
            std::string joined, piece;
            // The cursor keeps the place between calls, so each limit starts with a new one and
            // passes it to every call until done is set.
            corvane::redirect_cursor at;
            std::size_t pieces = 0;
            // The bound on pieces ends the loop if the cursor stops moving forward. The comparison
            // after the loop then reports the error instead of the test hanging.
            while (!at.done && pieces <= whole.size()) {
                piece.clear();
                corvane::appendRedirectPiece(piece, plain, at, limit);
                // A piece stops at the limit, or past it by less than one escape or the opening.
                EXPECT_LT(piece.size(), limit + 27) << limit;
                joined += piece;
                ++pieces;
            }
            EXPECT_EQ(joined, whole) << location.substr(0, 40) << " in pieces of " << limit;
        }
    }
}

// "/dup" and "/dup/" are different patterns and may stand together; only the second "/dup" is
// refused, though its handler has another name. EXPECT_EXIT runs the block in a child process, so
// the exit does not end the test program. The "^" in the expression ties the message to the start
// of the error output, so nothing may be printed before it.
TEST(RouterDeathTest, DuplicatePatternEndsStartupWithStatus2AndNoLogLine) {
    EXPECT_EXIT(
        {
            router r;
            fill(r, {"/dup", "/dup/", "/other"});
            registerPattern(r, "/dup", handlerNamed("again"));
        },
        ::testing::ExitedWithCode(2), "^fatal error: http: multiple registrations for /dup\n");
}

}  // namespace
