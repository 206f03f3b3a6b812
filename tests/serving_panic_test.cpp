// The serving-panic line: the peer's address as log lines write it.
#include "service/http/connection/serving_panic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ServingPanic, PeersAreWrittenAsAddressAndPort) {
    // An IPv4 address mapped into IPv6 is written as plain IPv4. Other IPv6 addresses get
    // brackets, because without them "fe80::1:2" with port 1 would read as "fe80::1:2:1" and the
    // port could not be told apart.
    const struct {
        const char* address;
        unsigned short port;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 5000, "127.0.0.1:5000"},
        {"::ffff:10.1.2.3", 80, "10.1.2.3:80"},
        {"::1", 65535, "[::1]:65535"},
        {"fe80::1:2", 1, "[fe80::1:2]:1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvane::peerText(tcp::endpoint(asio::ip::make_address(c.address), c.port)),
                  c.text);
}

}  // namespace
