// Fuzz target: the query parser and the key check, against a plain reading of the same rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "service/hooks/query.hpp"

namespace {

using corvane::fuzzing::require;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" is a space, "%XX" a byte; nothing for a "%" without two hex digits after it.
std::optional<std::string> plainDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

// Every pair in order: cut at "&" and ";", empty ones skipped, split at the first "=".
std::optional<std::string> plainFirstValue(std::string_view query, std::string_view name) {
    std::vector<std::string_view> pairs;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= query.size(); ++i) {
        if (i == query.size() || query[i] == '&' || query[i] == ';') {
            if (i > start) pairs.push_back(query.substr(start, i - start));
            start = i + 1;
        }
    }
    for (std::string_view pair : pairs) {
        const std::size_t equals = pair.find('=');
        const auto decodedName = plainDecode(pair.substr(0, equals));
        const auto decodedValue =
            plainDecode(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
        if (decodedName && decodedValue && *decodedName == name) return decodedValue;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte is the length of the hook's secret key, which follows; the rest is the
    // raw query.
    const std::size_t secretSize = std::min<std::size_t>(data[0] % 32, size - 1);
    const std::string_view secret(reinterpret_cast<const char*>(data + 1), secretSize);
    const std::string_view query(reinterpret_cast<const char*>(data + 1 + secretSize),
                                 size - 1 - secretSize);

    const std::optional<std::string> provided = corvane::firstQueryValue(query, "key");
    require(provided == plainFirstValue(query, "key"), "the first key value is read by the rules");
    if (provided) {
        require(
            corvane::keyMatches(*provided, secret) == (!provided->empty() && *provided == secret),
            "a key matches exactly when it is not empty and equals the secret");
    }
    // The handler's check: the same pair, compared while still encoded.
    const std::optional<std::string_view> raw = corvane::firstRawQueryValue(query, "key");
    require(raw.has_value() == provided.has_value(), "the raw key is found where the key is");
    if (raw) {
        require(corvane::encodedKeyMatches(*raw, secret) == corvane::keyMatches(*provided, secret),
                "the encoded key matches exactly when its decoding does");
    }
    require(corvane::keyMatches(secret, secret) == !secret.empty(),
            "a secret matches itself unless it is empty");
    if (!secret.empty()) {
        require(!corvane::keyMatches(secret.substr(0, secret.size() - 1), secret),
                "a prefix of the secret does not match");
        require(!corvane::keyMatches(std::string(secret) + "x", secret),
                "the secret with a byte added does not match");
    }
    return 0;
}
