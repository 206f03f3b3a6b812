// The serving-panic log line and the peer's text in it.
#include "service/http/connection/serving_panic.hpp"

#include "base/log.hpp"

namespace corvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void logServingPanic(std::string_view peer, std::string_view failure) {
    logLine("http: panic serving %v: %v\n%s", peer, failure, callTrace());
}

std::string peerText(const tcp::endpoint& peer) {
    const asio::ip::address address = peer.address();
    const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
    const bool bracketed = address.is_v6() && !mapped;
    const std::string host =
        mapped ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
               : address.to_string();
    std::string text;
    if (bracketed) text.push_back('[');
    text.append(host);
    if (bracketed) text.push_back(']');
    text.push_back(':');
    text.append(std::to_string(peer.port()));
    return text;
}

}  // namespace corvane
