// Where a shared body is kept: a sealed memory file from the threshold on, text below it.
#include "service/states/rendered_body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/answer_text.hpp"

namespace {

using corvane::keepRenderedBody;
using corvane::sealedBodyLength;

std::string patterned(std::size_t length) {
    std::string text(length, '\0');
    // The digits repeat every ten bytes, so text that is cut, or shifted by anything but a
    // multiple of ten, no longer compares equal.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('0' + i % 10);
    return text;
}

// The lengths sit on both sides of the threshold: one byte below sealedBodyLength stays text, and
// exactly sealedBodyLength goes to a file.
TEST(RenderedBody, LongBodiesLieInASealedFileHeldOnce) {
    const struct {
        std::size_t length;
        bool inFile;
    } cases[] = {
        {0, false},
        {sealedBodyLength - 1, false},
        {sealedBodyLength, true},
        {3 * sealedBodyLength + 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string text = patterned(c.length);
        const auto body = keepRenderedBody(text);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->size(), c.length);
        EXPECT_EQ(corvane::testing::renderedText(*body), text);
        ASSERT_EQ(body->file.has_value(), c.inFile);
        // The checks below use the descriptor, which a body kept as text does not have.
        if (!c.inFile) continue;
        EXPECT_TRUE(body->text.empty()) << "the body is kept twice";
        const int fd = body->file->fd();
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // Nothing can alter the bytes a send may be reading, nor lift the seals.
        EXPECT_LT(pwrite(fd, "x", 1, 0), 0);
        // Writing at offset length would make the file longer, so this checks growth, while the
        // write at offset 0 checks a change of existing bytes.
        EXPECT_LT(pwrite(fd, "x", 1, static_cast<off_t>(c.length)), 0);
        EXPECT_NE(ftruncate(fd, 1), 0);
        // Even adding a seal must fail, which shows that the set of seals is closed.
        EXPECT_NE(fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
        // Read again after the failed attempts, to show that none of them left a trace.
        EXPECT_EQ(corvane::testing::renderedText(*body), text);
    }
}

TEST(RenderedBody, TheFileIsClosedOnceByItsLastOwner) {
    auto made = corvane::sealInMemfd(patterned(100));
    // The bare number is kept so that the descriptor can still be probed after its holders are
    // gone.
    ASSERT_TRUE(made);
    const int fd = made->fd();
    corvane::sealed_memfd moved(std::move(*made));
    // A moved-from holder must give up its number, or two destructors would close the same
    // descriptor.
    EXPECT_EQ(made->fd(), -1);
    corvane::sealed_memfd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.fd(), -1);
    EXPECT_EQ(assigned.fd(), fd);
    EXPECT_EQ(assigned.size, 100u);
    // Destroys the first holder, which was moved from. F_GETFD then fails only if the descriptor
    // has been closed.
    made.reset();
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "a moved-from holder closed the file";
    { corvane::sealed_memfd last(std::move(assigned)); }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// With no descriptor left, the body stays in memory and is whole.
TEST(RenderedBody, NoDescriptorLeftKeepsTheText) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    // Only the soft limit drops, so it can be raised again afterwards, and a limit of at most 256
    // is soon used up by the loop below.
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken.push_back(fd);
    // Saved at once, since later calls may overwrite errno.
    const int exhausted = errno;
    // Twice the threshold: with a descriptor free, this body would go to a file.
    const std::string text = patterned(2 * sealedBodyLength);
    const auto body = keepRenderedBody(text);
    // Descriptors and limit are given back before the results are checked, so that a failing check
    // does not leave the process without descriptors.
    for (const int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(exhausted, EMFILE);
    EXPECT_FALSE(body->file);
    EXPECT_EQ(body->text, text);
}

}  // namespace
