// The state record's costs: changes from 4 threads on 4 hooks, opening 10,000 recorded hooks, and
// how long apart each log is synced under steady changes on this disk and on a slower one.
// Usage: state_record_bench [directory on the disk to measure] (default ./state-record-bench).
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/states/record/state_record.hpp"
#include "service/states/switch_bank.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using webhook = std::shared_ptr<corvane::switch_bank>;

// Banks of `switches` each, switch 1 momentary.
std::vector<webhook> makeHooks(int count, std::size_t switches) {
    std::vector<webhook> hooks;
    for (int i = 0; i < count; ++i)
        hooks.push_back(corvane::switch_bank::make("hooks/" + std::to_string(i), switches, {1}));
    return hooks;
}

std::int64_t valueAt(const webhook& hook, std::size_t position) {
    std::vector<std::int64_t> values;
    hook->copyValues(values);
    return values[position];
}

// Runs a bank's await to its end on this thread's io_context, as a worker's loop would.
void runHere(boost::asio::awaitable<void> task) {
    thread_local boost::asio::io_context context;
    context.restart();
    boost::asio::co_spawn(context, std::move(task), boost::asio::detached);
    context.run();
}

// A store as the write path makes it: awaited when its store decides later.
std::error_code storeDecided(corvane::switch_bank& bank,
                             std::span<const std::optional<std::int64_t>> elements) {
    const corvane::bank_change change = bank.store(elements);
    if (!change.pending) return change.error;
    std::error_code decided;
    runHere([&]() -> boost::asio::awaitable<void> {
        decided = co_await corvane::awaitStore(bank, change);
    }());
    return decided;
}

// A read as the read path makes it.
corvane::bank_read readDecided(corvane::switch_bank& bank, std::string& body) {
    corvane::bank_read got = bank.read(body);
    if (got.pending.ticket)
        runHere(corvane::awaitRead(bank, got, body, corvane::read_mode::take, {}));
    return got;
}

double millisecondsSince(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// One change of hook `hook` in round `i`, under the hook's lock as a request makes it.
using change = std::function<void(webhook& hook, std::int64_t i)>;

void runThreads(const char* what, std::vector<webhook>& hooks, int rounds, const change& step) {
    const auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (webhook& hook : hooks) {
        threads.emplace_back([&hook, rounds, &step] {
            for (int i = 1; i <= rounds; ++i) step(hook, i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double ms = millisecondsSince(start);
    const double total = static_cast<double>(rounds) * static_cast<double>(hooks.size());
    std::printf("%-44s %10.0f changes/s  %7.0f ns per change per thread\n", what, total / ms * 1000,
                ms * 1e6 / rounds);
}

void changes(const fs::path& dir) {
    constexpr int rounds = 200000;
    std::vector<webhook> hooks = makeHooks(4, 3);
    runThreads("memory only: POST [i,i,i]", hooks, rounds, [](webhook& hook, std::int64_t i) {
        const std::vector<std::optional<std::int64_t>> body = {i, i, i};
        storeDecided(*hook, body);
    });
    corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks);
    if (!opened.record) {
        std::printf("%s\n", opened.failure.c_str());
        return;
    }
    corvane::state_record& record = *opened.record;
    runThreads("recorded: POST [i,i,i]", hooks, rounds, [&](webhook& hook, std::int64_t i) {
        const std::vector<std::optional<std::int64_t>> body = {i, i, i};
        storeDecided(*hook, body);
    });
    // Each read takes switch 1, which the POST before it set (two changes recorded per round).
    runThreads("recorded: POST [null,i] and the GET taking it", hooks, rounds,
               [&](webhook& hook, std::int64_t i) {
                   const std::vector<std::optional<std::int64_t>> body = {std::nullopt, i};
                   storeDecided(*hook, body);
                   std::string answer;
                   corvane::bank_read got = readDecided(*hook, answer);
                   if (got.take)
                       corvane::switch_bank::settle(std::move(*got.take),
                                                    corvane::delivery::acknowledged);
               });
    const auto start = clock_type::now();
    const std::string failure = corvane::compactStateRecord(record);
    std::printf("compaction of 4 hooks after %d changes: %.1f ms %s\n", 8 * rounds,
                millisecondsSince(start), failure.c_str());
}

// Opens `hookCount` recorded hooks five times; prints the fastest and the median time.
void openTimes(const char* what, const fs::path& dir, int hookCount) {
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        std::vector<webhook> hooks = makeHooks(hookCount, 8);
        const auto start = clock_type::now();
        corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks);
        times.push_back(millisecondsSince(start));
        if (!opened.record) std::printf("%s\n", opened.failure.c_str());
        if (valueAt(hooks.back(), 7) != 3) std::printf("restore is wrong\n");
    }
    std::sort(times.begin(), times.end());
    std::printf("open %d hooks, %-34s fastest %6.1f ms, median %6.1f ms\n", hookCount, what,
                times.front(), times[2]);
}

void startUp(const fs::path& dir) {
    constexpr int hookCount = 10000;
    {
        std::vector<webhook> hooks = makeHooks(hookCount, 8);
        corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks);
        if (!opened.record) {
            std::printf("%s\n", opened.failure.c_str());
            return;
        }
        for (int round = 1; round <= 3; ++round) {
            for (webhook& hook : hooks) {
                const std::vector<std::optional<std::int64_t>> body(8, round);
                if (storeDecided(*hook, body)) return;
            }
        }
    }
    openTimes("3 changes each in the log:", dir, hookCount);
    {
        std::vector<webhook> hooks = makeHooks(hookCount, 8);
        corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks);
        if (opened.record) std::printf("%s", corvane::compactStateRecord(*opened.record).c_str());
    }
    openTimes("from a snapshot:", dir, hookCount);
}

// Under changes every millisecond to 8 hooks on 8 logs for 3 s, with every fdatasync of a log
// taking `extra` longer than this disk makes it: the time between the starts of one log's
// syncs, and the longest a change can wait for its sync (from just after one sync starts to the
// end of the next).
void flushIntervals(const fs::path& dir, std::chrono::milliseconds extra) {
    std::vector<webhook> hooks = makeHooks(8, 3);
    std::mutex lock;
    std::map<int, std::vector<std::pair<clock_type::time_point, clock_type::time_point>>> syncs;
    corvane::state_record_options options;
    options.logShards = 8;
    options.syncLog = [&](int fd) {
        const auto start = clock_type::now();
        std::this_thread::sleep_for(extra);
        const int result = fdatasync(fd);
        std::lock_guard<std::mutex> guard(lock);
        syncs[fd].emplace_back(start, clock_type::now());
        return result;
    };
    corvane::state_record_opened opened = corvane::openStateRecord(dir.string(), hooks, options);
    if (!opened.record) {
        std::printf("%s\n", opened.failure.c_str());
        return;
    }
    const auto end = clock_type::now() + std::chrono::seconds(3);
    std::vector<std::thread> threads;
    for (webhook& hook : hooks) {
        threads.emplace_back([&hook, end] {
            for (std::int64_t i = 1; clock_type::now() < end; ++i) {
                const std::vector<std::optional<std::int64_t>> body = {i, i, i};
                if (storeDecided(*hook, body)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<double> gaps;
    double longestWait = 0;
    // While the changes went on: the syncs of closing are left out.
    std::unique_lock<std::mutex> guard(lock);
    const auto seen = syncs;
    guard.unlock();
    for (const auto& [fd, times] : seen) {
        for (std::size_t i = 1; i < times.size() && times[i].first < end; ++i) {
            gaps.push_back(
                std::chrono::duration<double, std::milli>(times[i].first - times[i - 1].first)
                    .count());
            longestWait = std::max(longestWait, std::chrono::duration<double, std::milli>(
                                                    times[i].second - times[i - 1].first)
                                                    .count());
        }
    }
    opened.record.reset();
    if (gaps.empty()) return;
    std::sort(gaps.begin(), gaps.end());
    std::printf(
        "fdatasync +%3lld ms, 8 logs: syncs of a log %5.1f ms apart (median), %5.1f ms at most; "
        "a change waits at most %5.1f ms\n",
        static_cast<long long>(extra.count()), gaps[gaps.size() / 2], gaps.back(), longestWait);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? argv[1] : "state-record-bench";
    fs::remove_all(base);
    fs::create_directories(base);
    changes(base / "changes");
    startUp(base / "start-up");
    flushIntervals(base / "fast-disk", std::chrono::milliseconds(0));
    flushIntervals(base / "slow-disk", std::chrono::milliseconds(20));
    fs::remove_all(base);
}
