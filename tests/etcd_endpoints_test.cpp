// Reading the etcd client URLs of WEBHOOK_STATE_ETCD.
#include "service/states/etcd/etcd_endpoints.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// There is no separate flag for refusal: a list that is accepted has at least one endpoint, so an
// empty one can stand for it.
struct endpoints_case {
    const char* text;
    std::vector<etcd_endpoint> endpoints;  // empty: refused
};

TEST(EtcdEndpoints, ReadsListsOfHttpUrlsAndRefusesTheRest) {
    // The target is host and port without the scheme, which becomes the tls flag; spaces around
    // commas and a closing slash are dropped. A missing port, 0 or 65536 is refused, as are an
    // empty entry and http mixed with https.
    const endpoints_case cases[] = {
        {"http://127.0.0.1:2379", {{"127.0.0.1:2379", false}}},
        {"http://127.0.0.1:2379/", {{"127.0.0.1:2379", false}}},
        {"http://a:1, http://b.example:22379 ,http://c-1:3",
         {{"a:1", false}, {"b.example:22379", false}, {"c-1:3", false}}},
        {"https://etcd1:2379,https://[::1]:2379", {{"etcd1:2379", true}, {"[::1]:2379", true}}},
        {"127.0.0.1:2379", {}},
        {"http://127.0.0.1", {}},
        {"http://127.0.0.1:", {}},
        {"http://127.0.0.1:0", {}},
        {"http://127.0.0.1:65536", {}},
        {"http://127.0.0.1:23x9", {}},
        {"http://:2379", {}},
        {"http://a b:2379", {}},
        {"http://a:1/path", {}},
        {"unix://socket:1", {}},
        {"http://a:1,,http://b:2", {}},
        {"http://a:1,", {}},
        {"http://a:1,https://b:2", {}},
        {"http://[::1:2379", {}},
    };
    for (const endpoints_case& each : cases) {
        SCOPED_TRACE(each.text);
        const etcd_endpoints_read read = readEtcdEndpoints(each.text);
        // Stops on a different size, since the loop below indexes both lists.
        ASSERT_EQ(read.endpoints.size(), each.endpoints.size());
        // A problem must be reported exactly when the text is refused.
        EXPECT_EQ(read.problem.empty(), !each.endpoints.empty());
        for (std::size_t i = 0; i < each.endpoints.size(); ++i) {
            EXPECT_EQ(read.endpoints[i].target, each.endpoints[i].target);
            EXPECT_EQ(read.endpoints[i].tls, each.endpoints[i].tls);
        }
    }
}

TEST(EtcdEndpoints, NamesTheUrlItRefuses) {
    // The first URL is good, so the message must single out the second.
    EXPECT_NE(readEtcdEndpoints("http://a:1,ftp://b:2").problem.find("ftp://b:2"),
              std::string::npos);
}

}  // namespace
}  // namespace corvane
