// Reading the etcd client URLs of the settings.
#include "service/states/etcd/etcd_endpoints.hpp"

#include <cctype>
#include <charconv>

namespace corvane {

namespace {

// Turns the text of a URL list into gRPC targets, all or nothing. readEtcdEndpoints cuts the text
// at commas, trims each piece and hands it to readOne, which strips the scheme and one trailing
// slash and has host and port checked apart. readOne reports a bad URL by an empty target, which
// the list reader turns into a problem text. On a problem the endpoints gathered so far are
// dropped, so a result holds either endpoints or a problem.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool validPort(std::string_view digits) {
    unsigned port = 0;
    // from_chars takes no sign or space for an unsigned number and fails on overflow; the test of
    // `end` refuses leftovers, as in "2379x".
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return error == std::errc() && end == digits.data() + digits.size() && port >= 1 &&
           port <= 65535;
}

bool validHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        }
        return true;
    }
    for (char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// One URL, or an empty target when it is not one.
etcd_endpoint readOne(std::string_view url) {
    etcd_endpoint endpoint;
    if (url.starts_with("https://")) {
        endpoint.tls = true;
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else {
        return {};
    }
    if (url.ends_with('/')) url.remove_suffix(1);
    // The last colon, as an IPv6 host has its own: "[::1]:2379" splits into "[::1]" and "2379".
    // Without a port, "[::1]" splits into "[:" and "1]", which validHost refuses.
    const std::size_t colon = url.rfind(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view host = url.substr(0, colon);
    if (!validHost(host) || !validPort(url.substr(colon + 1))) return {};
    endpoint.target = std::string(url);
    return endpoint;
}

}  // namespace

etcd_endpoints_read readEtcdEndpoints(std::string_view text) {
    etcd_endpoints_read read;
    while (true) {
        const std::size_t comma = text.find(',');
        // Without a comma, substr takes all that is left. An empty text or a comma at the end
        // gives an empty piece, which is refused.
        const std::string_view url = trimmed(text.substr(0, comma));
        etcd_endpoint endpoint = readOne(url);
        if (endpoint.target.empty()) {
            // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on the
            // operator+ chain.
            if (url.empty()) {
                read.problem = "an empty URL in the list";
            } else {
                read.problem.append("'").append(url).append("' is not an http(s)://host:port URL");
            }
            read.endpoints.clear();
            return read;
        }
        // Comparing with the first is enough, since each endpoint kept so far matched it.
        if (!read.endpoints.empty() && read.endpoints.front().tls != endpoint.tls) {
            read.problem = "the URLs mix http and https";
            read.endpoints.clear();
            return read;
        }
        read.endpoints.push_back(std::move(endpoint));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return read;
}

}  // namespace corvane
