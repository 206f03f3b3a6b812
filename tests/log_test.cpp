// The log line form, message formatting, debug gating and whole lines under concurrency.
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/broken_pipe.hpp"
#include "base/settings.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::captured_log;

using corvane::formatLogLine;
using corvane::formatMessage;

// The C structure counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
// The weekday, the day of the year and the daylight saving flag stay zero.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// The year is padded to four digits, so 999 becomes 0999 and the header keeps its length of 20
// characters, on which later checks in these tests rely.
TEST(LogLine, HeaderIsLocalDateAndTimeThenOneBlank) {
    EXPECT_EQ(formatLogLine(at(2024, 3, 7, 9, 5, 3), "hello"), "2024/03/07 09:05:03 hello\n");
    EXPECT_EQ(formatLogLine(at(999, 12, 31, 23, 59, 59), "x"), "0999/12/31 23:59:59 x\n");
}

// A line feed is added only when the message does not end with one, so an empty message and a lone
// line feed give the same line. Line feeds inside a message are kept.
TEST(LogLine, LineFeedRule) {
    const std::tm t = at(2024, 3, 7, 9, 5, 3);
    EXPECT_EQ(formatLogLine(t, "ends\n"), "2024/03/07 09:05:03 ends\n");
    EXPECT_EQ(formatLogLine(t, ""), "2024/03/07 09:05:03 \n");
    EXPECT_EQ(formatLogLine(t, "one\ntwo"), "2024/03/07 09:05:03 one\ntwo\n");
    EXPECT_EQ(formatLogLine(t, "\n"), "2024/03/07 09:05:03 \n");
}

// Inserted text is not scanned again, so a placeholder inside an argument comes out unchanged. A
// placeholder without an argument gives nothing, while an unknown one such as %q and a lone
// percent sign at the end stay as they are. For example, %%%v%% with b is read as a percent sign,
// the argument and another percent sign: %b%.
TEST(LogMessage, PlaceholdersTakeArgumentsVerbatim) {
    struct row {
        std::string_view format;
        std::vector<std::string_view> args;
        std::string_view expected;
    };
    const std::vector<row> rows = {
        {"No key found for webhook: %s",
         {"100% \"sure\" %s %v"},
         "No key found for webhook: 100% \"sure\" %s %v"},
        {"Failed to parse json for '%s': %v", {"a", "b"}, "Failed to parse json for 'a': b"},
        {"%v", {""}, ""},
        {"100%% done %d", {}, "100% done %d"},
        {"trailing %", {}, "trailing %"},
        {"%s and %s", {"one"}, "one and "},
        {"%", {}, "%"},
        {"%q%s%%s%", {"a"}, "%qa%s%"},
        {"%%%v%%", {"b"}, "%b%"},
    };
    for (const row& r : rows) EXPECT_EQ(formatMessage(r.format, r.args), r.expected) << r.format;
}

// Error codes and exceptions are written as their message texts, numbers in decimal.
TEST(LogMessage, ArgumentsOfOtherKinds) {
    EXPECT_EQ(corvane::detail::formatArgs("%v %v", std::int64_t{-5}, 7u), "-5 7");
    EXPECT_EQ(corvane::detail::formatArgs("%v", std::make_error_code(std::errc::broken_pipe)),
              std::make_error_code(std::errc::broken_pipe).message());
    EXPECT_EQ(corvane::detail::formatArgs("%v", std::runtime_error("boom")), "boom");
}

// The line feeds are removed, and a last line without one still counts.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The number of dropped lines stands between these two pieces, so both must match the wording of
// the logger's note.
constexpr std::string_view dropNote = "Log: ";
constexpr std::string_view dropNoteEnd = " lines dropped while standard error was not being read";

// What the lines of "worker T line I ..." from several threads came to: every line whole, each
// thread's lines in order, and the lines that the drop notes say went missing.
struct worker_lines {
    // A line out of order is counted here as well as reported, so the totals still add up.
    std::size_t written = 0;
    std::size_t dropped = 0;
    std::vector<std::string> problems;
};

worker_lines readWorkerLines(const std::string& text, int threads) {
    worker_lines result;
    // For each thread, the lowest line number that may still come.
    std::vector<int> next(static_cast<std::size_t>(threads), 0);
    for (const std::string& line : linesOf(text)) {
        // The length is tested first, so the two fixed positions can be read: the slash after the
        // year and the blank that ends the header.
        if (line.size() < 20 || line[4] != '/' || line[19] != ' ') {
            result.problems.push_back("no header: " + line);
            continue;
        }
        const std::string message = line.substr(20);
        if (message.starts_with(dropNote) && message.ends_with(dropNoteEnd)) {
            // The conversion stops at the first character that is not a digit, so the words after
            // the count do no harm. Several notes add up.
            result.dropped += std::stoul(message.substr(dropNote.size()));
            continue;
        }
        int thread = -1;
        int index = -1;
        char end[4] = {};
        // The filler is matched but not stored, so a whole line gives three conversions; it must
        // therefore be one word without blanks. A second "worker " further on means that two lines
        // ran together.
        if (std::sscanf(message.c_str(), "worker %d line %d %*s %3s", &thread, &index, end) != 3 ||
            std::string(end) != "end" || thread < 0 || thread >= threads ||
            message.find("worker ", 1) != std::string::npos) {
            result.problems.push_back("mixed: " + line);
            continue;
        }
        if (index < next[static_cast<std::size_t>(thread)])
            result.problems.push_back("out of order: " + line);
        next[static_cast<std::size_t>(thread)] = index + 1;
        ++result.written;
    }
    return result;
}

// The thread number is captured by value because the loop changes it. The rest is captured by
// reference, which holds because every thread is joined before the function returns.
void logFromThreads(int threads, int perThread, const std::string& filler) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                corvane::logLine("worker %v line %v %v end", t, i, filler);
        });
    for (auto& w : workers) w.join();
}

TEST(Log, ConcurrentLinesNeverMix) {
    captured_log log;
    constexpr int threads = 8;
    constexpr int perThread = 500;
    logFromThreads(threads, perThread, std::string(300, 'x'));
    // More than the queue holds may be logged before the writer gets a turn; any line that
    // was dropped is counted by a note.
    const worker_lines lines = readWorkerLines(log.text(), threads);
    // Comparing with an empty list, rather than testing for emptiness, prints the offending lines
    // when the test fails.
    EXPECT_EQ(lines.problems, std::vector<std::string>{});
    // Each of the 4000 lines has to be either written or counted as dropped.
    EXPECT_EQ(lines.written + lines.dropped, static_cast<std::size_t>(threads * perThread));
}

TEST(Log, ConcurrentLoggingGoesOnWhileTheSinkIsNotRead) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    corvane::setLogDescriptorForTesting(pipeEnds[1]);
    // Far more than the pipe and the queue hold: had a line waited for the sink, this would
    // never return, as nothing reads the pipe until every thread is done.
    constexpr int threads = 4;
    // That makes 40,000 lines of about 50 bytes, roughly two million bytes in all.
    constexpr int perThread = 10'000;
    logFromThreads(threads, perThread, "filler");

    std::string text;
    // The reader must be running before the descriptor is switched back, because the remaining
    // lines go into a full pipe and would otherwise wait for room forever.
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
    });
    corvane::setLogDescriptorForTesting(STDERR_FILENO);  // writes the rest into the pipe
    // The reader's loop ends when the last write end is closed; without this the join below would
    // not return.
    close(pipeEnds[1]);
    reader.join();
    close(pipeEnds[0]);

    const worker_lines lines = readWorkerLines(text, threads);
    EXPECT_EQ(lines.problems, std::vector<std::string>{});
    // Shows that the queue did overflow, without which the test would prove nothing about waiting.
    EXPECT_GT(lines.dropped, 0u);
    EXPECT_EQ(lines.written + lines.dropped, static_cast<std::size_t>(threads * perThread));
}

// An argument whose conversion is observable: debug must not format when it is off.
struct counted_argument {
    // Points to a counter in the test, so the constant method can raise it and copies of the
    // argument share it.
    int* conversions;
    std::string message() const {
        ++*conversions;
        return "converted";
    }
};

TEST(Log, DebugReadsTheSettingAtEveryCallAndFormatsNothingWhenOff) {
    namespace settings = corvane::settings;
    settings::resetForTesting();
    settings::bindEnv("Debug", "CORVANE_LOG_TEST_DEBUG");
    settings::setDefault("Debug", false);
    // The variable may be set in the environment the tests were started from.
    unsetenv("CORVANE_LOG_TEST_DEBUG");

    captured_log log;
    int conversions = 0;
    corvane::debug("off %v", counted_argument{&conversions});
    EXPECT_EQ(conversions, 0);
    EXPECT_EQ(log.text(), "");

    // Nothing is bound or reset in between, so the next call can see the change only by reading
    // the setting again.
    setenv("CORVANE_LOG_TEST_DEBUG", "1", 1);
    corvane::debug("on %v", counted_argument{&conversions});
    EXPECT_EQ(conversions, 1);
    auto lines = linesOf(log.text());
    // Stops here if the count is wrong, since the first line is used next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "on converted");

    unsetenv("CORVANE_LOG_TEST_DEBUG");
    // Settings belong to the whole process, so later tests must not find this binding.
    settings::resetForTesting();
}

TEST(Log, FailedWriteIsDroppedSilently) {
    // As in the server, whose main ignores the broken-pipe signal before anything is logged.
    corvane::ignoreBrokenPipe();
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Closed before anything is logged, so that the writes meet the error from the start.
    close(pipeEnds[0]);  // no reader: a write fails with EPIPE
    corvane::setLogDescriptorForTesting(pipeEnds[1]);
    corvane::logLine("nobody reads this");
    // A second line checks that logging still works after a failed write.
    corvane::logLine("nor this");
    // Switching back comes before closing the pipe, so the logger no longer holds a descriptor
    // number that the system could hand out again.
    corvane::setLogDescriptorForTesting(STDERR_FILENO);
    close(pipeEnds[1]);
    SUCCEED() << "the process survived writing to a pipe without a reader";

    corvane::setLogDescriptorForTesting(-1);  // a closed descriptor
    corvane::logLine("dropped");
    corvane::setLogDescriptorForTesting(STDERR_FILENO);
}

// The call runs in a child process, whose exit code and standard error are checked. The pattern is
// anchored at the start, so the log line must come first and the report after it; what follows the
// call trace heading is left open.
TEST(LogDeathTest, FatalWritesLineThenAbortReportAndExitsWithTwo) {
    EXPECT_EXIT(
        corvane::fatal("Couldn't read config file: %s", "open x: no such file"),
        ::testing::ExitedWithCode(2),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Couldn't read config file: open "
        "x: no such file\n"
        "fatal error: Couldn't read config file: open x: no such file\n"
        "\ncall trace:\n");
    // This way out writes the report alone, without a log line before it.
    EXPECT_EXIT(corvane::abortStartup("http: multiple registrations for /a"),
                ::testing::ExitedWithCode(2),
                "^fatal error: http: multiple registrations for /a\n\ncall trace:\n");
}

}  // namespace
