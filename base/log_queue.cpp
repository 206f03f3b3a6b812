// Appends whole lines under a short lock; the writer takes them all at once by swapping buffers.
#include "base/log_queue.hpp"

#include <utility>

namespace corvane {

bool log_queue::fits(std::size_t bytes) const {
    if (pending_.empty()) return true;
    return pending_.size() + bytes <= limits_.bytes && lines_ < limits_.lines;
}

bool log_queue::push(std::string_view line) {
    std::unique_lock guard(lock_);
    // Once a line is dropped, so is every line until the writer takes the queue: the note at
    // the end of that batch then stands exactly where the lines went missing.
    if (dropped_ > 0 || !fits(line.size())) {
        ++dropped_;
        return false;
    }
    const bool wasEmpty = pending_.empty();
    pending_.append(line);
    ++lines_;
    guard.unlock();
    // The writer waits only on an empty queue.
    if (wasEmpty) ready_.notify_one();
    return true;
}

bool log_queue::take(std::string& batch) {
    batch.clear();
    std::lock_guard guard(lock_);
    std::swap(batch, pending_);
    lines_ = 0;
    if (dropped_ > 0) {
        batch += note_(dropped_);
        dropped_ = 0;
    }
    return !batch.empty();
}

void log_queue::waitForLines() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [this] { return !pending_.empty() || dropped_ > 0; });
}

}  // namespace corvane
