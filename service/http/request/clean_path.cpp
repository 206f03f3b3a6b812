// Request paths: percent-decoding, cleaning, and the bytes that may stand as themselves in one.
#include "service/http/request/clean_path.hpp"

#include "service/http/request/hex_digit.hpp"

namespace corvane {

// Decodes request paths and brings them to canonical form. Decoding and cleaning are separate
// passes: an encoded slash or dot counts as a separator or dot element only if the path is decoded
// first. The clean check walks the elements without building a string.
bool staysInPath(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool percentDecodePath(std::string_view path, std::string& out) {
    out.clear();
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out.push_back(path[i]);
            continue;
        }
        // The count includes the "%" itself, so "%4" at the end fails; out then keeps what was
        // decoded so far.
        if (path.size() - i < 3) return false;
        int high = hexDigit(path[i + 1]);
        int low = hexDigit(path[i + 2]);
        if (high < 0 || low < 0) return false;
        // Decoded once only: "%2541" gives "%41".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

bool isCleanPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    std::size_t start = 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view element = path.substr(start, end - start);
        if (element == "." || element == "..") return false;
        if (element.empty()) return false;  // "//" inside; a final "/" ends the loop first
        start = end + 1;
    }
    return true;
}

std::string cleanPath(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 1);
    out.push_back('/');
    std::size_t start = 0;
    while (start < path.size()) {
        if (path[start] == '/') {
            ++start;
            continue;
        }
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view element = path.substr(start, end - start);
        start = end;
        if (element == ".") continue;
        if (element == "..") {
            // Until the loop ends, out has no final "/" except as the root, so this finds the last
            // element's slash: "/a/b" is cut to "/a", while "/a" and "/" become "/".
            std::size_t cut = out.rfind('/');
            out.resize(cut == 0 ? 1 : cut);
            continue;
        }
        if (out.size() > 1) out.push_back('/');
        out.append(element);
    }
    // "/a/../" has already become "/", which must not gain a second slash.
    if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
    return out;
}

}  // namespace corvane
