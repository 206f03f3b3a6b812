// The process log: one line per message on standard error, with a local time header. Lines are
// queued for one writer thread, so logging never waits for standard error to be read.
#pragma once

#include <array>
#include <concepts>
#include <ctime>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace corvane {

// Replaces each %s and %v of the format, in order, with the next argument's plain text.
// "%%" gives one "%"; arguments are inserted verbatim and never read as format text.
std::string formatMessage(std::string_view format, std::span<const std::string_view> args);

// "YYYY/MM/DD HH:MM:SS " + message, plus a line feed unless the message already ends in one.
std::string formatLogLine(const std::tm& local, std::string_view message);

// Queues one already formatted message as one line. A line that does not fit the full queue,
// or that cannot be written, is dropped; a line later says how many were dropped.
void writeLogMessage(std::string_view message);

// As writeLogMessage(formatMessage(format, args)), the message formatted straight into the
// line that is queued: a failed key check logs a line per request.
void writeLogFormatted(std::string_view format, std::span<const std::string_view> args);

// Writes every line queued so far before it returns.
void flushLog();

// The text a log line gives a caught exception: its what(), or "unknown exception".
std::string exceptionText(std::exception_ptr thrown);

// A trace of the calls active where it is called, one frame per line.
std::string callTrace();

// Writes the queued lines, then the abort report (reason and call trace), and ends the process
// with exit status 2.
[[noreturn]] void abortStartup(std::string_view reason);

// As abortStartup, with the message's log line written just before the report.
[[noreturn]] void fatalStartup(std::string_view message);

// Whether the Debug setting reads true; looked up again at every call.
bool debugEnabled();

// Writes what is queued, then sends later lines to another descriptor; for tests only.
void setLogDescriptorForTesting(int fd);

namespace detail {
// The plain text of one log argument.
inline std::string_view logText(std::string_view text) {
    return text;
}
inline std::string logText(const std::error_code& error) {
    return error.message();
}
inline std::string_view logText(const std::exception& error) {
    return error.what();
}
template <typename T>
requires std::integral<T> &&(!std::same_as<T, bool>)&&(!std::same_as<T, char>)std::string
    logText(T value) {
    return std::to_string(value);
}
template <typename T>
requires std::derived_from<T, std::error_code> &&(!std::same_as<T, std::error_code>)std::string
    logText(const T& error) {
    return error.message();
}
// Anything with a message() member, such as boost::system::error_code.
template <typename T>
requires requires(const T& e) {
    { e.message() } -> std::convertible_to<std::string>;
} &&(!std::derived_from<T, std::error_code>)std::string logText(const T& error) {
    return error.message();
}

template <typename... Args>
std::string formatArgs(std::string_view format, const Args&... args) {
    // Each converted argument lives until the end of this full expression.
    return formatMessage(
        format, std::array<std::string_view, sizeof...(Args)>{std::string_view(logText(args))...});
}
}  // namespace detail

// Logs a line, always.
template <typename... Args>
void logLine(std::string_view format, const Args&... args) {
    // Each converted argument lives until the end of this full expression.
    writeLogFormatted(format, std::array<std::string_view, sizeof...(Args)>{
                                  std::string_view(detail::logText(args))...});
}

// Logs a line when the Debug setting reads true; otherwise formats nothing.
template <typename... Args>
void debug(std::string_view format, const Args&... args) {
    if (!debugEnabled()) return;
    writeLogMessage(detail::formatArgs(format, args...));
}

// A fatal start-up failure: logs the line, then the abort report, then exit status 2.
template <typename... Args>
[[noreturn]] void fatal(std::string_view format, const Args&... args) {
    fatalStartup(detail::formatArgs(format, args...));
}

}  // namespace corvane
