// The bounded queue between the threads that log and the writer: order, bounds and the drop note.
#include "base/log_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvane::log_queue;

std::string note(std::uint64_t dropped) {
    return "dropped " + std::to_string(dropped) + "\n";
}

// What one take gives, or "(nothing)".
std::string taken(log_queue& queue) {
    std::string batch = "left over from before";
    return queue.take(batch) ? batch : "(nothing)";
}

TEST(LogQueue, LinesComeOutWholeAndInOrderOnce) {
    log_queue queue({1024, 100}, note);
    EXPECT_EQ(taken(queue), "(nothing)");
    for (const char* line : {"one\n", "two\nlines\n", "three\n"}) EXPECT_TRUE(queue.push(line));
    EXPECT_EQ(taken(queue), "one\ntwo\nlines\nthree\n");
    EXPECT_EQ(taken(queue), "(nothing)");
    EXPECT_TRUE(queue.push("four\n"));
    EXPECT_EQ(taken(queue), "four\n");
}

TEST(LogQueue, AFullQueueDropsAndCountsAndTheNoteFollowsTheLinesBefore) {
    struct row {
        const char* name;
        corvane::log_queue_limits limits;
        std::vector<std::string> lines;
        std::string batch;
    };
    const std::vector<row> rows = {
        {"by lines", {1024, 2}, {"a\n", "b\n", "c\n", "d\n"}, "a\nb\ndropped 2\n"},
        {"by bytes", {7, 100}, {"abc\n", "de\n", "f\n"}, "abc\nde\ndropped 1\n"},
        // Once one line is dropped, a shorter one that would fit is dropped too, so the note
        // stands where the gap is.
        {"gap kept", {6, 100}, {"abc\n", "defg\n", "h\n"}, "abc\ndropped 2\n"},
        // A line longer than the bound still passes alone, so no message is too long to log.
        {"long line alone",
         {4, 100},
         {"longer than four\n", "x\n"},
         "longer than four\ndropped 1\n"},
    };
    for (const row& r : rows) {
        log_queue queue(r.limits, note);
        std::size_t accepted = 0;
        for (const std::string& line : r.lines) accepted += queue.push(line) ? 1 : 0;
        EXPECT_EQ(taken(queue), r.batch) << r.name;
        EXPECT_EQ(accepted + std::stoul(r.batch.substr(r.batch.rfind(' ') + 1)), r.lines.size())
            << r.name;
    }
}

TEST(LogQueue, AfterTheNoteLinesAreTakenAgainAndCountedAfresh) {
    log_queue queue({1024, 1}, note);
    EXPECT_TRUE(queue.push("a\n"));
    EXPECT_FALSE(queue.push("b\n"));
    EXPECT_EQ(taken(queue), "a\ndropped 1\n");
    EXPECT_TRUE(queue.push("c\n"));
    EXPECT_FALSE(queue.push("d\n"));
    EXPECT_FALSE(queue.push("e\n"));
    EXPECT_EQ(taken(queue), "c\ndropped 2\n");
    EXPECT_EQ(taken(queue), "(nothing)");
}

TEST(LogQueue, TheProcessBoundsHoldABurstOfFailedKeyChecks) {
    const std::string line =
        "2026/12/20 13:45:03 Failed to authenticate request for webhook: garage door\n";
    log_queue queue(corvane::processLogLimits, note);
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(queue.push(line)) << i;
    EXPECT_FALSE(queue.push(line));
    std::string batch;
    ASSERT_TRUE(queue.take(batch));
    EXPECT_LE(batch.size(), corvane::processLogLimits.bytes + note(1).size());
    EXPECT_EQ(batch.substr(batch.size() - note(1).size()), note(1));
}

}  // namespace
