// Reads a whole file into memory, with a failure text that names the operation and the path.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

struct file_contents {
    std::string bytes;
    // Empty on success; otherwise "open PATH: reason" or "read PATH: reason".
    std::string failure;
};

file_contents readWholeFile(std::string_view path);

}  // namespace corvane
