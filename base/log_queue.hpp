// The bounded queue of whole log lines between the threads that log and the one that writes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

struct log_queue_limits {
    std::size_t bytes;
    std::size_t lines;
};

// A burst of ten thousand failed key checks (about 75 bytes a line) waits whole while the sink
// is slow; whatever the sink does, no more than 1 MiB waits beside the batch being written.
inline constexpr log_queue_limits processLogLimits{1024 * 1024, 10'000};

// The whole line (header and line feed included) that reports how many lines were dropped.
using drop_note_maker = std::string (*)(std::uint64_t dropped);

// Producers add lines without ever waiting for the sink; once a line does not fit, lines are
// dropped and counted until the writer next takes the queue, and a line of its own at the end of
// that batch reports the count, in the place where the lines went missing.
struct log_queue {
    log_queue(log_queue_limits limits, drop_note_maker note) : limits_(limits), note_(note) {}

    // Adds the whole line, or counts it as dropped. A line larger than the byte bound is still
    // taken into an empty queue, so that no message is too long ever to be written.
    bool push(std::string_view line);

    // Moves every pending line, and the note of lines dropped after them, into batch (cleared
    // first); false when there was nothing to move.
    bool take(std::string& batch);

    // Blocks until take has something to give.
    void waitForLines();

private:
    bool fits(std::size_t bytes) const;

    std::mutex lock_;
    std::condition_variable ready_;
    std::string pending_;  // whole lines, back to back
    std::size_t lines_ = 0;
    std::uint64_t dropped_ = 0;  // since the last note
    log_queue_limits limits_;
    drop_note_maker note_;
};

}  // namespace corvane
