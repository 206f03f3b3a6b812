// Request paths: percent-decoding, cleaning, and the bytes that may stand as themselves in one.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Decodes each "%XX" (hex digits in either case) of a request path into `out`; "+" stays as it
// is. False when a "%" is not followed by two hex digits.
bool percentDecodePath(std::string_view path, std::string& out);

// Whether cleanPath would return the path unchanged: it begins with "/", has no empty element
// except after a final "/", and no "." or ".." element.
bool isCleanPath(std::string_view path);

// The canonical form of a path: one leading "/", runs of "/" merged, "." elements dropped,
// ".." elements dropped with the element before them (at the root, alone), and a final "/" kept.
std::string cleanPath(std::string_view path);

// Whether a byte stands for itself in a URL path: unreserved, sub-delims, ":", "@" and "/".
bool staysInPath(char c);

}  // namespace corvane
