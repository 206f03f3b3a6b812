// The logger: lines go whole, in order, through a bounded queue to one writer thread, so a sink
// that stops reading holds up only that thread, never the threads that log.
#include "base/log.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/descriptor.hpp"
#include "base/log_queue.hpp"
#include "base/settings.hpp"
#include "metrics/metrics.hpp"

namespace corvane {
namespace {

void appendDigits(std::string& out, int value, int width) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) out.push_back('0');
    out.append(digits, end);
}

std::string demangledFrame(const char* symbol) {
    // Frames look like "binary(mangled+0x1f) [0x...]".
    std::string_view text(symbol);
    auto open = text.find('(');
    auto plus = text.find('+', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
        return std::string(text);
    std::string mangled(text.substr(open + 1, plus - open - 1));
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !name) return std::string(text);
    return std::string(text.substr(0, open + 1)) + name.get() + std::string(text.substr(plus));
}

}  // namespace

namespace {

// formatMessage's text, appended to out.
void appendFormatted(std::string& out, std::string_view format,
                     std::span<const std::string_view> args) {
    auto next = args.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        // The text up to the next placeholder goes in as one run.
        const std::size_t percent = std::min(format.find('%', i), format.size());
        out.append(format.substr(i, percent - i));
        i = percent;
        if (i == format.size()) break;
        if (i + 1 == format.size()) {
            out.push_back('%');
            break;
        }
        const char verb = format[i + 1];
        if (verb == '%') {
            out.push_back('%');
            i += 2;
        } else if (verb == 's' || verb == 'v') {
            if (next != args.end()) out.append(*next++);
            i += 2;
        } else {
            out.push_back('%');
            ++i;
        }
    }
}

}  // namespace

std::string formatMessage(std::string_view format, std::span<const std::string_view> args) {
    std::string out;
    out.reserve(format.size() + 32);
    appendFormatted(out, format, args);
    return out;
}

namespace {

// "2026/12/20 14:05:09 ": the local time a line starts with.
void appendStamp(std::string& line, const std::tm& local) {
    appendDigits(line, local.tm_year + 1900, 4);
    line.push_back('/');
    appendDigits(line, local.tm_mon + 1, 2);
    line.push_back('/');
    appendDigits(line, local.tm_mday, 2);
    line.push_back(' ');
    appendDigits(line, local.tm_hour, 2);
    line.push_back(':');
    appendDigits(line, local.tm_min, 2);
    line.push_back(':');
    appendDigits(line, local.tm_sec, 2);
    line.push_back(' ');
}

void appendMessage(std::string& line, std::string_view message) {
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
}

void appendLogLine(std::string& line, const std::tm& local, std::string_view message) {
    appendStamp(line, local);
    appendMessage(line, message);
}

// The stamp of the last second a thread logged in, and its reused line buffer: a failed key
// check logs a line per request, so neither the stamp nor the buffer is redone for each.
struct line_scratch {
    std::time_t second = -1;
    std::string stamp;
    std::string line;
};

// "Log: N lines dropped ..." as a whole line, stamped when the note is made.
std::string dropNoteLine(std::uint64_t dropped) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string count = std::to_string(dropped);
    const std::string_view args[] = {count};
    std::string line;
    appendLogLine(
        line, local,
        formatMessage("Log: %v lines dropped while standard error was not being read", args));
    return line;
}

// Where lines are written. The lock is held for each write and while the lines to write are
// taken from the queue, so lines reach the descriptor in the order they were queued.
struct log_sink {
    std::mutex lock;
    int descriptor = STDERR_FILENO;
    std::string batch;  // the lines being written, reused
};

struct process_log {
    log_queue queue{processLogLimits, dropNoteLine};
    log_sink sink;
    std::once_flag writerStarted;
    bool writerRunning = false;  // set once, inside writerStarted
};

// Called with the sink's lock held.
void writeToSink(log_sink& sink, std::string_view bytes) {
    // A reader that went away makes the write fail with EPIPE, since the process ignores the
    // broken-pipe signal (main does that before anything is logged); the line is then dropped,
    // as the process must not end for it (all switch states would be lost).
    writeAll(sink.descriptor, bytes);
}

// Writes what is queued now; called with the sink's lock held.
void drainQueue(process_log& log) {
    std::string& batch = log.sink.batch;
    if (log.queue.take(batch)) writeToSink(log.sink, batch);
    // A burst must not keep its megabyte for the rest of the process.
    if (batch.capacity() > 256 * 1024) std::string().swap(batch);
}

// Never destroyed: the writer thread and the exit-time flush may run after static destruction.
template <typename T>
union never_destroyed {
    T value;
    never_destroyed() : value() {}
    ~never_destroyed() {}
};

process_log& theLog() {
    static never_destroyed<process_log> log;
    return log.value;
}

void flushAtExit() {
    flushLog();
}

// How long lines of a burst gather before the writer takes them.
constexpr std::chrono::milliseconds writerGathering{1};

// The one thread that may block on the sink.
void writeLines(process_log& log) {
    for (;;) {
        log.queue.waitForLines();
        // Woken by the first line of a burst, the writer lets the burst gather before it takes
        // it: on a busy machine, and on one CPU above all, a wake-up and a write per line cost
        // the workers more than the lines themselves.
        std::this_thread::sleep_for(writerGathering);
        std::lock_guard guard(log.sink.lock);
        drainQueue(log);
    }
}

// Started by the first line, so a run that logs nothing has no writer thread.
bool startWriter(process_log& log) {
    std::call_once(log.writerStarted, [&log] {
        try {
            std::thread(writeLines, std::ref(log)).detach();
            log.writerRunning = true;
            // Returning from main or calling exit writes what is still queued.
            std::atexit(flushAtExit);
        } catch (const std::system_error&) {
            // Without a thread, lines are written by the threads that log them.
        }
    });
    return log.writerRunning;
}

// The fatal line (if any) and the abort report after everything queued, with nothing between.
[[noreturn]] void endStartup(std::string_view line, std::string_view reason) {
    std::string report = "fatal error: ";
    report.append(reason);
    if (report.back() != '\n') report.push_back('\n');
    report += "\ncall trace:\n";
    report += callTrace();
    process_log& log = theLog();
    {
        std::lock_guard guard(log.sink.lock);
        drainQueue(log);
        writeToSink(log.sink, line);
        writeToSink(log.sink, report);
    }
    // Exit status 2 rather than a signal or a core dump; everything has been written.
    _exit(2);
}

// This thread's line, holding the stamp of the current local time; the stamp is redone once
// a second.
std::string& stampedStart() {
    thread_local line_scratch scratch;
    const std::time_t now = std::time(nullptr);
    if (now != scratch.second) {
        std::tm local{};
        localtime_r(&now, &local);
        scratch.stamp.clear();
        appendStamp(scratch.stamp, local);
        scratch.second = now;
    }
    scratch.line.assign(scratch.stamp);
    return scratch.line;
}

// The stamp of the current local time, then the message.
const std::string& stampedLine(std::string_view message) {
    std::string& line = stampedStart();
    appendMessage(line, message);
    return line;
}

// Queues the whole line, or writes it here when there is no writer thread.
void queueLine(std::string_view line) {
    process_log& log = theLog();
    if (startWriter(log)) {
        if (!log.queue.push(line)) metrics::countLogLineDropped();
        return;
    }
    std::lock_guard guard(log.sink.lock);
    writeToSink(log.sink, line);
}

}  // namespace

std::string formatLogLine(const std::tm& local, std::string_view message) {
    std::string line;
    line.reserve(20 + message.size() + 1);
    appendLogLine(line, local, message);
    return line;
}

// The time is taken before queueing, so a line may carry an earlier time than the one before.
void writeLogMessage(std::string_view message) {
    queueLine(stampedLine(message));
}

void writeLogFormatted(std::string_view format, std::span<const std::string_view> args) {
    std::string& line = stampedStart();
    const std::size_t stamp = line.size();
    appendFormatted(line, format, args);
    if (line.size() == stamp || line.back() != '\n') line.push_back('\n');
    queueLine(line);
}

void flushLog() {
    process_log& log = theLog();
    std::lock_guard guard(log.sink.lock);
    drainQueue(log);
}

std::string exceptionText(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string callTrace() {
    std::array<void*, 64> frames{};
    int count = backtrace(frames.data(), static_cast<int>(frames.size()));
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames.data(), count),
                                                         &std::free);
    std::string trace;
    for (int i = 1; i < count; ++i) {  // frame 0 is callTrace itself
        trace += "    ";
        trace += symbols ? demangledFrame(symbols.get()[i]) : std::string("?");
        trace += '\n';
    }
    return trace;
}

void fatalStartup(std::string_view message) {
    endStartup(stampedLine(message), message);
}

void abortStartup(std::string_view reason) {
    endStartup({}, reason);
}

bool debugEnabled() {
    return settings::getBool("Debug");
}

void setLogDescriptorForTesting(int fd) {
    process_log& log = theLog();
    std::lock_guard guard(log.sink.lock);
    drainQueue(log);
    log.sink.descriptor = fd;
}

}  // namespace corvane
