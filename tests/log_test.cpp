// The log line form, message formatting, debug gating and whole lines under concurrency.
#include "cmd/corvane-server/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/corvane-server/settings.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/process.hpp"

namespace {

using corvane::testing::captured_log;

using corvane::formatLogLine;
using corvane::formatMessage;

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

TEST(LogLine, HeaderIsLocalDateAndTimeThenOneBlank) {
    EXPECT_EQ(formatLogLine(at(2024, 3, 7, 9, 5, 3), "hello"), "2024/03/07 09:05:03 hello\n");
    EXPECT_EQ(formatLogLine(at(999, 12, 31, 23, 59, 59), "x"), "0999/12/31 23:59:59 x\n");
}

TEST(LogLine, LineFeedRule) {
    const std::tm t = at(2024, 3, 7, 9, 5, 3);
    EXPECT_EQ(formatLogLine(t, "ends\n"), "2024/03/07 09:05:03 ends\n");
    EXPECT_EQ(formatLogLine(t, ""), "2024/03/07 09:05:03 \n");
    EXPECT_EQ(formatLogLine(t, "one\ntwo"), "2024/03/07 09:05:03 one\ntwo\n");
    EXPECT_EQ(formatLogLine(t, "\n"), "2024/03/07 09:05:03 \n");
}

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
    };
    for (const row& r : rows) EXPECT_EQ(formatMessage(r.format, r.args), r.expected) << r.format;
}

TEST(LogMessage, ArgumentsOfOtherKinds) {
    EXPECT_EQ(corvane::detail::formatArgs("%v %v", std::int64_t{-5}, 7u), "-5 7");
    EXPECT_EQ(corvane::detail::formatArgs("%v", std::make_error_code(std::errc::broken_pipe)),
              std::make_error_code(std::errc::broken_pipe).message());
    EXPECT_EQ(corvane::detail::formatArgs("%v", std::runtime_error("boom")), "boom");
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Log, ConcurrentLinesNeverMix) {
    captured_log log;
    constexpr int threads = 8;
    constexpr int perThread = 500;
    const std::string filler(300, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                corvane::logLine("worker %v line %v %v end", t, i, filler);
        });
    for (auto& w : workers) w.join();

    auto lines = linesOf(log.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    for (const auto& line : lines) {
        ASSERT_EQ(line.size() > 20, true) << line;
        EXPECT_EQ(line[4], '/');
        EXPECT_EQ(line[19], ' ');
        EXPECT_NE(line.find("worker "), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
        EXPECT_EQ(line.find("worker ", 21), std::string::npos) << line;
    }
}

// An argument whose conversion is observable: debug must not format when it is off.
struct counted_argument {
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
    unsetenv("CORVANE_LOG_TEST_DEBUG");

    captured_log log;
    int conversions = 0;
    corvane::debug("off %v", counted_argument{&conversions});
    EXPECT_EQ(conversions, 0);
    EXPECT_EQ(log.text(), "");

    setenv("CORVANE_LOG_TEST_DEBUG", "1", 1);
    corvane::debug("on %v", counted_argument{&conversions});
    EXPECT_EQ(conversions, 1);
    auto lines = linesOf(log.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "on converted");

    unsetenv("CORVANE_LOG_TEST_DEBUG");
    settings::resetForTesting();
}

TEST(Log, FailedWriteIsDroppedSilently) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    close(pipeEnds[0]);  // no reader: a write gets EPIPE and a broken-pipe signal
    corvane::setLogDescriptorForTesting(pipeEnds[1]);
    corvane::logLine("nobody reads this");
    corvane::logLine("nor this");
    corvane::setLogDescriptorForTesting(STDERR_FILENO);
    close(pipeEnds[1]);
    SUCCEED() << "the process survived writing to a pipe without a reader";

    corvane::setLogDescriptorForTesting(-1);  // a closed descriptor
    corvane::logLine("dropped");
    corvane::setLogDescriptorForTesting(STDERR_FILENO);
}

TEST(LogDeathTest, FatalWritesLineThenAbortReportAndExitsWithTwo) {
    EXPECT_EXIT(
        corvane::fatal("Couldn't read config file: %s", "open x: no such file"),
        ::testing::ExitedWithCode(2),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Couldn't read config file: open "
        "x: no such file\n"
        "fatal error: Couldn't read config file: open x: no such file\n"
        "\ncall trace:\n");
    EXPECT_EXIT(corvane::abortStartup("http: multiple registrations for /a"),
                ::testing::ExitedWithCode(2),
                "^fatal error: http: multiple registrations for /a\n\ncall trace:\n");
}

}  // namespace
