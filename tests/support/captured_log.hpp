// Test helper: the process log captured in an in-memory file while the object lives.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.hpp"

namespace corvane::testing {

struct captured_log {
    int fd = memfd_create("captured-log", MFD_CLOEXEC);
    captured_log() { corvane::setLogDescriptorForTesting(fd); }
    ~captured_log() {
        corvane::setLogDescriptorForTesting(STDERR_FILENO);
        close(fd);
    }
    captured_log(const captured_log&) = delete;
    captured_log& operator=(const captured_log&) = delete;

    // Everything logged so far, headers included.
    std::string text() const {
        corvane::flushLog();
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            ssize_t n = pread(fd, buffer, sizeof buffer, at);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

    // The lines' messages, without their 20-byte date and time headers.
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        const std::string all = text();
        for (std::size_t start = 0; start < all.size();) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(start, end - start);
            result.push_back(line.size() >= 20 ? line.substr(20) : line);
            start = end + 1;
        }
        return result;
    }
};

}  // namespace corvane::testing
