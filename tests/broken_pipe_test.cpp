// Ignoring the broken-pipe signal: every kind of write to a reader that went away fails with
// EPIPE, on every thread, instead of ending the process.
#include "base/broken_pipe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Each writes once to a descriptor whose reader has gone and returns the errno of the failure;
// 0 when the write did not fail, -1 when the descriptors could not be made.
int writeToPipe() {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    close(ends[0]);
    const int failure = write(ends[1], "x", 1) < 0 ? errno : 0;
    close(ends[1]);
    return failure;
}

int sendWithoutNoSignalFlag() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return -1;
    close(ends[1]);
    const int failure = send(ends[0], "x", 1, 0) < 0 ? errno : 0;
    close(ends[0]);
    return failure;
}

int sendfileToSocket() {
    const int file = memfd_create("body", MFD_CLOEXEC);
    int ends[2];
    if (file < 0 || write(file, "body", 4) != 4 || socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return -1;
    close(ends[1]);
    off_t at = 0;
    const int failure = sendfile(ends[0], file, &at, 4) < 0 ? errno : 0;
    close(ends[0]);
    close(file);
    return failure;
}

using broken_write = int (*)();

const struct {
    const char* name;
    broken_write write;
} writes[] = {
    {"a write to a pipe", writeToPipe},
    {"a send without MSG_NOSIGNAL", sendWithoutNoSignalFlag},
    {"a sendfile to a socket", sendfileToSocket},
};

// The exit status a death test's child ends with: 0 when the write failed with EPIPE.
[[noreturn]] void exitWith(int failure) {
    _exit(failure == EPIPE ? 0 : 3);
}

TEST(BrokenPipeDeathTest, WithoutItTheseWritesEndTheProcess) {
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        EXPECT_EXIT(exitWith(w.write()), ::testing::KilledBySignal(SIGPIPE), "");
    }
}

TEST(BrokenPipeDeathTest, WritesFailWithEpipeAndTheProcessGoesOn) {
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        EXPECT_EXIT(
            {
                corvane::ignoreBrokenPipe();
                exitWith(w.write());
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The disposition belongs to the process, so a thread that was already running when it was set
// is covered as well.
TEST(BrokenPipeDeathTest, ThreadsStartedBeforeAreCovered) {
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        EXPECT_EXIT(
            {
                std::mutex lock;
                std::condition_variable changed;
                bool ignored = false;
                int failure = -1;
                std::thread writer([&] {
                    std::unique_lock held(lock);
                    changed.wait(held, [&] { return ignored; });
                    failure = w.write();
                });
                {
                    const std::lock_guard held(lock);
                    corvane::ignoreBrokenPipe();
                    ignored = true;
                }
                changed.notify_one();
                writer.join();
                exitWith(failure);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
