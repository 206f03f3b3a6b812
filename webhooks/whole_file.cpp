// Whole-file reads through open and read, so that a directory fails at read, not at open.
#include "webhooks/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

namespace corvane {
namespace {

// Takes the error as a value, so errno is read at the call, before building the text can change
// it.
std::string failureText(std::string_view operation, std::string_view path, int error) {
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += std::generic_category().message(error);
    return text;
}

// Closes the file on every way out of readWholeFile, exceptions included; a failed open leaves a
// negative fd, which is skipped.
struct descriptor {
    int fd;
    ~descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

file_contents readWholeFile(std::string_view path) {
    file_contents result;
    // A path cannot hold a NUL byte; the system would see a shorter one.
    if (path.find('\0') != std::string_view::npos) {
        result.failure = failureText("open", path, EINVAL);
        return result;
    }
    const std::string name(path);
    descriptor file{open(name.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        result.failure = failureText("open", path, errno);
        return result;
    }
    try {
        struct stat info {};
        // The size only saves regrowing the string. The loop below reads until read() returns 0,
        // so a file that grows or shrinks meanwhile, or reports no size, is still read to its end.
        if (fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
            result.bytes.reserve(static_cast<std::size_t>(info.st_size));
        char chunk[65536];
        while (true) {
            ssize_t n = read(file.fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result.failure = failureText("read", path, errno);
                // Drops the chunks already read, so a failure does not come with part of the file.
                result.bytes.clear();
                return result;
            }
            if (n == 0) return result;
            result.bytes.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Both handlers end up here. The bytes are given up first to leave room for the failure text,
    // which allocates too.
    result.bytes = std::string();
    result.failure = failureText("read", path, ENOMEM);
    return result;
}

}  // namespace corvane
