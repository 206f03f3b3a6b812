// The descriptor owner closes exactly once, and writeAll delivers every byte through partial
// writes or reports the failure.
#include "base/descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/broken_pipe.hpp"

namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing. It tells whether the
// number is open, not who holds it, so nothing may open a descriptor between a close and this
// check.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(Descriptor, TheOwnerClosesOnceWhenTheLastHolderGoes) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[1]);
    const int fd = ends[0];
    corvane::unique_fd first(fd);
    corvane::unique_fd second(std::move(first));
    EXPECT_EQ(first.fd, -1);
    corvane::unique_fd third;
    third = std::move(second);
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(third.fd, fd);
    first.reset();
    second.reset();
    EXPECT_TRUE(isOpen(fd)) << "a holder that had given the descriptor away closed it";
    third.reset();
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(third.fd, -1);
}

TEST(Descriptor, WriteAllDeliversABufferLargerThanThePipeThroughPartialWrites) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    corvane::unique_fd reader(ends[0]);
    corvane::unique_fd writer(ends[1]);
    // Far past a pipe's 64 KiB, so the writes are partial and block until the reader drains.
    std::string bytes(1 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide 4096 (remainder 80), so a lost or
    // swapped piece shows in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    std::string received;
    std::thread drain([&] {
        char piece[4096];
        ssize_t n;
        while ((n = read(reader.fd, piece, sizeof piece)) > 0) received.append(piece, n);
    });
    const bool written = corvane::writeAll(writer.fd, bytes);
    // Closing the write end gives the reader its end of file; without it read would block and the
    // join would never return.
    writer.reset();
    drain.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received, bytes);
}

TEST(Descriptor, WriteAllReportsAFailedWriteWithItsError) {
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process before
    // EPIPE can be checked.
    corvane::ignoreBrokenPipe();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    corvane::unique_fd writer(ends[1]);
    errno = 0;
    EXPECT_FALSE(corvane::writeAll(writer.fd, "line\n"));
    EXPECT_EQ(errno, EPIPE);
    // Cleared again so the EPIPE above cannot linger into the next check.
    errno = 0;
    EXPECT_FALSE(corvane::writeAll(-1, "x"));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(corvane::writeAll(-1, "")) << "nothing to write is no failure";
}

}  // namespace
