// An inbox is a locked list of calls and an eventfd that wakes its loop to run them.
#include "service/states/loop_inbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane {

struct loop_inbox {
    std::mutex lock;
    std::vector<std::function<void()>> calls;  // guarded by lock
    bool signalled = false;  // guarded by lock: the eventfd was written and not yet read
    int fd = -1;
    // Used on the loop's thread only.
    boost::asio::posix::stream_descriptor reader;
    std::vector<std::function<void()>> running;

    explicit loop_inbox(const boost::asio::any_io_executor& executor) : reader(executor) {
        fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        reader.assign(fd);
    }
};

namespace {

void awaitCalls(loop_inbox& inbox) {
    inbox.reader.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [&inbox](const boost::system::error_code& error) {
                                if (error) return;  // the loop is going away
                                std::uint64_t count = 0;
                                (void)!::read(inbox.fd, &count, sizeof count);
                                {
                                    std::lock_guard<std::mutex> guard(inbox.lock);
                                    inbox.running.swap(inbox.calls);
                                    inbox.signalled = false;
                                }
                                for (auto& call : inbox.running) call();
                                inbox.running.clear();
                                awaitCalls(inbox);
                            });
}

}  // namespace

loop_inbox& localInbox(const boost::asio::any_io_executor& executor) {
    // Never destroyed: another thread may hand over a wake until the process ends. Kept in a
    // list that lives as long, so that they stay reachable.
    static auto* const all = new std::vector<std::unique_ptr<loop_inbox>>;
    static std::mutex allLock;
    thread_local loop_inbox* mine = [&executor] {
        auto made = std::make_unique<loop_inbox>(executor);
        awaitCalls(*made);
        std::lock_guard<std::mutex> guard(allLock);
        all->push_back(std::move(made));
        return all->back().get();
    }();
    return *mine;
}

void sendToLoop(loop_inbox& inbox, std::function<void()> call) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(inbox.lock);
        inbox.calls.push_back(std::move(call));
        wake = !std::exchange(inbox.signalled, true);
    }
    if (wake) {
        const std::uint64_t one = 1;
        (void)!::write(inbox.fd, &one, sizeof one);
    }
}

}  // namespace corvane
