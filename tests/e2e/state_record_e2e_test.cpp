// The built server with WEBHOOK_STATE_DIR: states across restarts and kill -9, refused records,
// a full disk while serving and at start, an idle server, and a server without the setting
// that writes no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::testing::environment;
using corvane::testing::getRequest;
using corvane::testing::http_answer;
using corvane::testing::http_client;
using corvane::testing::postRequest;
using corvane::testing::roundTrip;
using corvane::testing::running_server;
using corvane::testing::temp_dir;

// "[1,-2,3]\n" as numbers; empty for anything else.
std::vector<std::int64_t> parseStates(const std::string& body) {
    std::vector<std::int64_t> values;
    if (body.size() < 3 || body.front() != '[' || body.substr(body.size() - 2) != "]\n") return {};
    const std::string inner = body.substr(1, body.size() - 3);
    std::size_t at = 0;
    while (at < inner.size()) {
        std::size_t end = inner.find(',', at);
        if (end == std::string::npos) end = inner.size();
        values.push_back(std::stoll(inner.substr(at, end - at)));
        at = end + 1;
    }
    return values;
}

http_answer answerTo(int port, const std::string& request) {
    auto answer = roundTrip(port, request);
    EXPECT_TRUE(answer.has_value()) << request;
    return answer.value_or(http_answer{});
}

std::string hookDefinition(const std::string& path, int switches, const std::string& momentary) {
    return "- name: hook " + path + "\n  path: " + path + "\n  secret_key: key-" + path +
           "\n  num_switches: " + std::to_string(switches) +
           "\n  momentary_switches: " + momentary + "\n";
}

std::string readTarget(const std::string& path) {
    return getRequest("/" + path + "?key=key-" + path);
}
std::string writeTarget(const std::string& path, const std::string& body) {
    return postRequest("/" + path + "?key=key-" + path, body);
}

std::set<std::string> entriesOf(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

TEST(StateRecordEndToEnd, WithoutTheSettingNoFileIsWritten) {
    for (const environment& env : {environment{}, environment{{"WEBHOOK_STATE_DIR", ""}}}) {
        running_server server(hookDefinition("a", 3, "[0]"), env);
        EXPECT_EQ(answerTo(server.port, writeTarget("a", "[5,7,0]")).status, 200);
        EXPECT_EQ(answerTo(server.port, readTarget("a")).body, "[5,7,0]\n");
        EXPECT_EQ(answerTo(server.port, readTarget("a")).body, "[0,7,0]\n");
        // The working directory holds only what the test put there.
        EXPECT_EQ(entriesOf(server.errFile.parent_path()),
                  (std::set<std::string>{"err", "out", "webhooks.yaml"}));
        EXPECT_EQ(corvane::testing::settledLog(server, "/a", "hook a"), "");
        server.stop();
        running_server again(hookDefinition("a", 3, "[0]"), env);
        EXPECT_EQ(answerTo(again.port, readTarget("a")).body, "[0,0,0]\n") << "nothing kept";
    }
}

TEST(StateRecordEndToEnd, RestartRestoresStatesByPath) {
    temp_dir states;
    const environment env{{"WEBHOOK_STATE_DIR", (states.path / "states").string()}};
    std::string partial;
    {
        running_server server(hookDefinition("a", 3, "[0]") + hookDefinition("b", 2, "[]") +
                                  hookDefinition("d", 3, "[]"),
                              env);
        EXPECT_EQ(answerTo(server.port, writeTarget("a", "[5,7,0]")).status, 200);
        EXPECT_EQ(answerTo(server.port, writeTarget("b", "[-9,9223372036854775807]")).status, 200);
        EXPECT_EQ(answerTo(server.port, readTarget("a")).body, "[5,7,0]\n");
        // A refused element does not stop the others from being stored: they are recorded.
        EXPECT_EQ(answerTo(server.port, writeTarget("d", "[1,\"x\",3]")).status, 400);
        partial = answerTo(server.port, readTarget("d")).body;
        EXPECT_NE(partial, "[0,0,0]\n");
        EXPECT_EQ(server.stop().signal, SIGKILL);
    }
    // The momentary value was reported, so only [0,7,0] comes back.
    {
        running_server server(hookDefinition("a", 3, "[0]") + hookDefinition("b", 2, "[]") +
                                  hookDefinition("d", 3, "[]"),
                              env);
        EXPECT_EQ(answerTo(server.port, readTarget("a")).body, "[0,7,0]\n");
        EXPECT_EQ(answerTo(server.port, readTarget("b")).body, "[-9,9223372036854775807]\n");
        EXPECT_EQ(answerTo(server.port, readTarget("d")).body, partial);
        EXPECT_EQ(corvane::testing::settledLog(server, "/a", "hook a"), "");
    }
    // Fewer positions drop the rest for good, more start at 0; a hook gone from the file is not
    // restored into another one. A run forgets the hooks it does not define at its first
    // compaction, so every run keeps `a` until the last.
    struct reshaped {
        std::string definitions;
        std::string path;
        std::string body;
    };
    const std::string a = hookDefinition("a", 3, "[]");
    for (const reshaped& c : {reshaped{hookDefinition("b", 1, "[]") + a, "b", "[-9]\n"},
                              reshaped{hookDefinition("b", 4, "[]") + a, "b", "[-9,0,0,0]\n"},
                              reshaped{a, "a", "[0,7,0]\n"},
                              reshaped{hookDefinition("c", 3, "[]"), "c", "[0,0,0]\n"}}) {
        running_server server(c.definitions, env);
        EXPECT_EQ(answerTo(server.port, readTarget(c.path)).body, c.body) << c.definitions;
    }
    // Keyed by path alone: no key or name is on disk.
    for (const auto& entry : fs::directory_iterator(states.path / "states")) {
        const std::string bytes = corvane::testing::readFile(entry.path());
        EXPECT_EQ(bytes.find("key-"), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("hook "), std::string::npos) << entry.path();
    }
}

// What the load saw of one switch, written by one writer with rising values.
struct switch_seen {
    std::atomic<std::int64_t> attempted{0};     // highest value sent
    std::atomic<std::int64_t> acknowledged{0};  // highest value answered 200
};

TEST(StateRecordEndToEnd, KillDuringLoadAndCompactionLosesNothingAndRepeatsNoMomentaryValue) {
    constexpr int switches = 4;  // 0 and 1 momentary
    const std::string path = "m";
    const std::string definitions = hookDefinition(path, switches, "[0, 1]");
    temp_dir states;
    const environment env{{"WEBHOOK_STATE_DIR", (states.path / "states").string()}};
    std::vector<switch_seen> seen(switches);
    // Values of a momentary switch that complete answers reported, over every round.
    std::vector<std::multiset<std::int64_t>> reported(2);

    const fs::path snapshot = states.path / "states" / "states.snapshot";
    const auto snapshotTime = [&] {
        std::error_code missing;
        const auto time = fs::last_write_time(snapshot, missing);
        return missing ? fs::file_time_type::min() : time;
    };
    for (int round = 0; round < 3; ++round) {
        const auto lastSnapshot = snapshotTime();
        running_server server(definitions, env);
        std::atomic<int> acknowledgedPosts{0};
        std::vector<std::thread> load;
        for (int position = 0; position < switches; ++position) {
            load.emplace_back([&, position] {
                http_client client(server.port);
                while (client.connected()) {
                    const std::int64_t value = seen[position].attempted + 1;
                    seen[position].attempted = value;
                    std::string body = "[";
                    for (int p = 0; p < switches; ++p) {
                        if (p > 0) body += ',';
                        body += p == position ? std::to_string(value) : "null";
                    }
                    body += ']';
                    if (!client.send(writeTarget(path, body))) break;
                    const auto answer = client.readAnswer();
                    if (!answer) break;
                    ASSERT_EQ(answer->status, 200) << answer->raw;
                    seen[position].acknowledged = value;
                    ++acknowledgedPosts;
                }
            });
        }
        std::vector<std::vector<std::vector<std::int64_t>>> readBodies(2);
        for (int reader = 0; reader < 2; ++reader) {
            load.emplace_back([&, reader] {
                http_client client(server.port);
                while (client.connected() && client.send(readTarget(path))) {
                    const auto answer = client.readAnswer();
                    if (!answer) break;
                    ASSERT_EQ(answer->status, 200) << answer->raw;
                    readBodies[reader].push_back(parseStates(answer->body));
                }
            });
        }
        // The kill comes once the load is well under way, while every client is mid-exchange.
        // After a restart the server compacts the earlier runs' logs in the background, under
        // this load: the kill waits for that snapshot too.
        const auto ready = [&] {
            return acknowledgedPosts >= 400 && (round == 0 || snapshotTime() != lastSnapshot);
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(ready()) << acknowledgedPosts << " POSTs acknowledged; new snapshot "
                             << (snapshotTime() != lastSnapshot);
        EXPECT_EQ(server.stop().signal, SIGKILL);
        for (std::thread& thread : load) thread.join();
        for (const auto& bodies : readBodies) {
            for (const auto& values : bodies) {
                ASSERT_EQ(values.size(), static_cast<std::size_t>(switches));
                for (int m = 0; m < 2; ++m) {
                    if (values[m] != 0) reported[m].insert(values[m]);
                }
            }
        }

        running_server restarted(definitions, env);
        const std::vector<std::int64_t> values =
            parseStates(answerTo(restarted.port, readTarget(path)).body);
        ASSERT_EQ(values.size(), static_cast<std::size_t>(switches)) << restarted.log();
        for (int p = 0; p < switches; ++p) {
            const std::int64_t acknowledged = seen[p].acknowledged;
            const std::int64_t attempted = seen[p].attempted;
            SCOPED_TRACE("round " + std::to_string(round) + " switch " + std::to_string(p));
            EXPECT_LE(values[p], attempted) << "a value that was never written";
            if (p >= 2) {
                EXPECT_GE(values[p], acknowledged) << "an acknowledged value was lost";
                continue;
            }
            // A momentary switch holds 0 once a reset was recorded; a value it still holds is the
            // newest one stored, and no complete answer has reported it.
            if (values[p] == 0) continue;
            EXPECT_GE(values[p], acknowledged);
            EXPECT_EQ(reported[p].count(values[p]), 0u) << values[p] << " reported again";
        }
        // This complete answer reported them: the next round must not report them again.
        for (int m = 0; m < 2; ++m) {
            if (values[m] != 0) reported[m].insert(values[m]);
        }
        EXPECT_EQ(corvane::testing::settledLog(restarted, "/" + path, "hook " + path), "");
    }
    for (int m = 0; m < 2; ++m) {
        for (const std::int64_t value : reported[m]) {
            EXPECT_EQ(reported[m].count(value), 1u) << "switch " << m << " value " << value;
        }
    }
}

// 64 writers at once, each with its own connection and its own switch, either all on one hook
// (one switch each) or each on a hook of its own: a kill -9 at a random point of the load
// (seeded) loses no acknowledged value and brings back none that was never sent.
TEST(StateRecordEndToEnd, ManyWritersOfOneHookOrOfManyHooksLoseNothingAcknowledgedToAKill) {
    constexpr int writers = 64;
    const std::uint64_t seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937_64 random(seed);
    struct layout {
        const char* name;
        bool oneHook;
    };
    for (const layout& shape : {layout{"one hook", true}, layout{"64 hooks", false}}) {
        SCOPED_TRACE(shape.name);
        std::string definitions;
        if (shape.oneHook) {
            definitions = hookDefinition("all", writers, "[]");
        } else {
            for (int w = 0; w < writers; ++w)
                definitions += hookDefinition("h" + std::to_string(w), 1, "[]");
        }
        // Writer w's switch: its target, its body for a value, and how to find it in a read.
        const auto pathOf = [&](int w) { return shape.oneHook ? "all" : "h" + std::to_string(w); };
        const auto bodyOf = [&](int w, std::int64_t value) {
            if (!shape.oneHook) return "[" + std::to_string(value) + "]";
            // Positions before the writer's own are left alone; the array ends at its own.
            std::string body = "[";
            for (int p = 0; p < w; ++p) body += "null,";
            return body + std::to_string(value) + "]";
        };
        temp_dir states;
        const environment env{{"WEBHOOK_STATE_DIR", (states.path / "states").string()}};
        std::vector<switch_seen> seen(writers);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Killed once this many POSTs of the round were acknowledged.
            const int killAfter = std::uniform_int_distribution<int>(64, 3000)(random);
            running_server server(definitions, env);
            std::atomic<int> acknowledged{0};
            std::vector<std::thread> load;
            for (int w = 0; w < writers; ++w) {
                load.emplace_back([&, w] {
                    http_client client(server.port);
                    while (client.connected()) {
                        const std::int64_t value = seen[w].attempted + 1;
                        seen[w].attempted = value;
                        if (!client.send(writeTarget(pathOf(w), bodyOf(w, value)))) break;
                        const auto answer = client.readAnswer();
                        if (!answer) break;
                        ASSERT_EQ(answer->status, 200) << answer->raw;
                        seen[w].acknowledged = value;
                        ++acknowledged;
                    }
                });
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (acknowledged < killAfter && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_GE(acknowledged, killAfter);
            EXPECT_EQ(server.stop().signal, SIGKILL);
            for (std::thread& thread : load) thread.join();

            running_server restarted(definitions, env);
            for (int w = 0; w < writers; ++w) {
                const std::vector<std::int64_t> values =
                    parseStates(answerTo(restarted.port, readTarget(pathOf(w))).body);
                const std::size_t at = shape.oneHook ? static_cast<std::size_t>(w) : 0;
                ASSERT_GT(values.size(), at) << restarted.log();
                EXPECT_GE(values[at], seen[w].acknowledged) << "writer " << w << " lost a value";
                EXPECT_LE(values[at], seen[w].attempted) << "writer " << w << ": never sent";
            }
        }
    }
}

// The server is held stopped while a client sends a GET and resets, so the answer's send fails
// after the reset was recorded: the values put back must be recorded too.
TEST(StateRecordEndToEnd, ValuesPutBackAfterAFailedSendSurviveAKill) {
    temp_dir states;
    const environment env{{"WEBHOOK_STATE_DIR", (states.path / "states").string()}};
    const std::string definitions = hookDefinition("a", 3, "[0, 2]");
    {
        running_server server(definitions, env);
        EXPECT_EQ(answerTo(server.port, writeTarget("a", "[5,6,7]")).status, 200);
        ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(server.pid, &status, WUNTRACED), server.pid);
        {
            http_client client(server.port);
            ASSERT_TRUE(client.send(readTarget("a")));
            client.reset();
        }
        ASSERT_EQ(kill(server.pid, SIGCONT), 0);
        EXPECT_TRUE(server.waitForLog("Failed to send response: ")) << server.log();
    }
    running_server restarted(definitions, env);
    EXPECT_EQ(answerTo(restarted.port, readTarget("a")).body, "[5,6,7]\n");
    EXPECT_EQ(answerTo(restarted.port, readTarget("a")).body, "[0,6,0]\n");
}

// Flips one byte of a file.
void damage(const fs::path& file, std::uintmax_t offset) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(stream.get() ^ 0x5a);
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.put(byte);
}

// The one log that holds entries: a fresh record's logs hold only their 32-byte header.
fs::path filledLog(const fs::path& dir) {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".log" && fs::file_size(entry.path()) > 32) {
            EXPECT_TRUE(found.empty()) << "two logs with entries";
            found = entry.path();
        }
    }
    EXPECT_FALSE(found.empty());
    return found;
}

TEST(StateRecordEndToEnd, ARecordThatCannotBeReadStopsStartUp) {
    struct damaged {
        std::string what;
        std::uintmax_t offset;  // of the byte flipped in the log with entries
        std::string reason;     // part of the log line
    };
    const std::string definitions = hookDefinition("a", 3, "[]");
    for (const damaged& c : {damaged{"magic", 0, ""}, damaged{"first entry", 40, "checksum"}}) {
        SCOPED_TRACE(c.what);
        temp_dir states;
        const fs::path dir = states.path / "states";
        const environment env{{"WEBHOOK_STATE_DIR", dir.string()}};
        {
            running_server server(definitions, env);
            EXPECT_EQ(answerTo(server.port, writeTarget("a", "[1,2,3]")).status, 200);
            EXPECT_EQ(answerTo(server.port, writeTarget("a", "[4,5,6]")).status, 200);
        }
        const fs::path log = filledLog(dir);
        damage(log, c.offset);
        temp_dir work;
        environment started = env;
        started["WEBHOOK_CONFIG_FILE"] = work.write("webhooks.yaml", definitions).string();
        started["PORT"] = std::to_string(corvane::testing::freePort());
        const auto ended =
            corvane::testing::runToExit(started, std::chrono::seconds(30), work.path);
        EXPECT_TRUE(ended.exited && ended.status == 2) << ended.err;
        EXPECT_NE(
            ended.err.find("Failed to load states: state record " + log.string() + ": " + c.reason),
            std::string::npos)
            << ended.err;
    }
    // A directory in use by a running server, and a state directory that is a file.
    temp_dir states;
    const fs::path dir = states.path / "states";
    running_server holder(definitions, {{"WEBHOOK_STATE_DIR", dir.string()}});
    const fs::path file = states.write("plain", "x");
    struct refused {
        fs::path dir;
        std::string line;
    };
    for (const refused& c :
         {refused{dir, "Failed to load states: state record " + (dir / "lock").string() +
                           ": in use by another process"},
          refused{file, "Failed to load states: state record " + file.string()},
          refused{states.path / "absent" / "states",
                  "Failed to load states: state record " + (states.path / "absent").string() +
                      "/states: cannot create: No such file or directory"}}) {
        temp_dir work;
        const environment env{
            {"WEBHOOK_STATE_DIR", c.dir.string()},
            {"WEBHOOK_CONFIG_FILE", work.write("webhooks.yaml", definitions).string()},
            {"PORT", std::to_string(corvane::testing::freePort())}};
        const auto ended = corvane::testing::runToExit(env, std::chrono::seconds(30), work.path);
        EXPECT_TRUE(ended.exited && ended.status == 2) << ended.err;
        EXPECT_NE(ended.err.find(c.line), std::string::npos) << ended.err;
    }
}

// The server started with a file size limit (below a log's header, as on a full disk, unless
// told otherwise), its standard error a pipe (a file would meet the limit too), read into `log`.
struct full_disk_server {
    pid_t pid = -1;
    int port = 0;
    std::mutex lock;
    std::string log;
    std::thread reader;

    explicit full_disk_server(const fs::path& config, const fs::path& stateDir,
                              rlim_t fileLimit = 16) {
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) return;
        reader = std::thread([this, fd = err[0]] {
            char chunk[512];
            for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
                std::lock_guard<std::mutex> guard(lock);
                log.append(chunk, static_cast<std::size_t>(n));
            }
            close(fd);
        });
        // A port taken by someone else before the server's bind ends that server; another is tried.
        for (int attempt = 0; attempt < 5 && pid <= 0; ++attempt) {
            port = corvane::testing::freePort();
            pid = start(config, stateDir, err[1], fileLimit);
            if (pid <= 0) break;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            if (corvane::testing::awaitListening(pid, port, until) ==
                corvane::testing::start_outcome::ended)
                pid = -1;
        }
        close(err[1]);
    }
    pid_t start(const fs::path& config, const fs::path& stateDir, int errorOutput,
                rlim_t fileLimit) const {
        std::vector<std::string> envText = {"WEBHOOK_CONFIG_FILE=" + config.string(),
                                            "WEBHOOK_STATE_DIR=" + stateDir.string(),
                                            "PORT=" + std::to_string(port), "TZ=UTC"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name))
                envText.push_back(name + ("=" + std::string(value)));
        }
        std::vector<char*> envp;
        for (std::string& entry : envText) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string binary = corvane::testing::serverBinary().string();
        char* argv[] = {binary.data(), nullptr};
        const pid_t child = fork();
        if (child == 0) {
            dup2(errorOutput, STDERR_FILENO);
            const int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = fileLimit;
            setrlimit(RLIMIT_FSIZE, &limit);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        return child;
    }
    ~full_disk_server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
    }
    std::string logText() {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }
    // Waits until the log holds the text that many times; false after the deadline.
    bool waitForLog(const std::string& text, std::size_t times) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (corvane::testing::occurrences(logText(), text) < times) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The disk fills up: no file of the record, not even a fresh log, takes another byte.
    bool fillDisk() const {
        rlimit limit{};
        if (prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
        limit.rlim_cur = 16;
        return prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
    }
};

TEST(StateRecordEndToEnd, AFullDiskRefusesChangesAndLosesNothingAcknowledged) {
    temp_dir states;
    const fs::path dir = states.path / "states";
    const std::string definitions = hookDefinition("s", 3, "[]") + hookDefinition("m", 1, "[0]");
    temp_dir work;
    const fs::path config = work.write("webhooks.yaml", definitions);
    {
        full_disk_server server(config, dir, RLIM_INFINITY);
        ASSERT_GT(server.pid, 0);
        EXPECT_EQ(answerTo(server.port, writeTarget("m", "[42]")).status, 200);
        EXPECT_EQ(answerTo(server.port, writeTarget("s", "[1,2,3]")).status, 200);
        ASSERT_TRUE(server.fillDisk());
        for (const char* body : {"[4,5,6]", "[-1,-1,-1]"}) {
            const http_answer refused = answerTo(server.port, writeTarget("s", body));
            EXPECT_EQ(refused.status, 503) << refused.raw;
            EXPECT_EQ(refused.body, "Failed to record state\n");
            EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
        }
        EXPECT_EQ(answerTo(server.port, readTarget("s")).body, "[1,2,3]\n")
            << "nothing refused stored";
        // A reset that cannot be recorded is not made, and no states are sent.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const http_answer read = answerTo(server.port, readTarget("m"));
            EXPECT_EQ(read.status, 503);
            EXPECT_EQ(read.body, "Failed to record state\n");
        }
        EXPECT_TRUE(server.waitForLog("Failed to record state for 'hook s': File too large", 2))
            << server.logText();
        EXPECT_TRUE(server.waitForLog("Failed to record state for 'hook m': File too large", 2))
            << server.logText();
        EXPECT_EQ(server.logText().find("key-"), std::string::npos);
    }
    running_server restarted(definitions, {{"WEBHOOK_STATE_DIR", dir.string()}});
    EXPECT_EQ(answerTo(restarted.port, readTarget("s")).body, "[1,2,3]\n");
    EXPECT_EQ(answerTo(restarted.port, readTarget("m")).body, "[42]\n");
    EXPECT_EQ(answerTo(restarted.port, readTarget("m")).body, "[0]\n");
}

// One log per CPU the server may run on, not per CPU of the host; a run on more CPUs reads it.
TEST(StateRecordEndToEnd, LogsFollowTheCpusTheServerMayUse) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    temp_dir states;
    const fs::path dir = states.path / "states";
    const environment env{{"WEBHOOK_STATE_DIR", dir.string()}};
    const std::string definitions = hookDefinition("a", 2, "[]") + hookDefinition("b", 2, "[]");
    const auto logs = [&] {
        std::size_t count = 0;
        for (const std::string& name : entriesOf(dir)) count += name.ends_with(".log");
        return count;
    };
    // The child inherits the test's CPU set.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    {
        running_server server(definitions, env);
        ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
        EXPECT_EQ(answerTo(server.port, writeTarget("a", "[1,2]")).status, 200);
        EXPECT_EQ(answerTo(server.port, writeTarget("b", "[3,4]")).status, 200);
        EXPECT_EQ(logs(), 1u);
    }
    sched_setaffinity(0, sizeof before, &before);
    running_server wider(definitions, env);
    EXPECT_EQ(answerTo(wider.port, readTarget("a")).body, "[1,2]\n");
    EXPECT_EQ(answerTo(wider.port, readTarget("b")).body, "[3,4]\n");
}

// The backup that the docs give: stop the server, archive the directory with tar, unpack it into
// an empty place later and start on it. The stop comes while the server compacts the earlier
// run's log into a snapshot of a large hook, under a load of POSTs.
TEST(StateRecordEndToEnd, BackupOfAStoppedServerRestoresEverythingAcknowledged) {
    constexpr int switches = 4;
    const std::string definitions =
        hookDefinition("big", 1000000, "[]") + hookDefinition("m", switches, "[0]");
    temp_dir states;
    const fs::path dir = states.path / "states";
    const environment env{{"WEBHOOK_STATE_DIR", dir.string()}};
    {
        running_server first(definitions, env);
        EXPECT_EQ(answerTo(first.port, writeTarget("big", "[7,8,9]")).status, 200);
        EXPECT_EQ(answerTo(first.port, writeTarget("m", "[5,0,0,0]")).status, 200);
    }
    std::vector<switch_seen> seen(switches);
    bool caughtCompacting = false;
    {
        running_server server(definitions, env);
        std::atomic<bool> stop{false};
        std::thread load([&] {
            http_client client(server.port);
            for (std::int64_t value = 1; !stop && client.connected(); ++value) {
                seen[1].attempted = value;
                if (!client.send(writeTarget("m", "[null," + std::to_string(value) + "]"))) break;
                const auto answer = client.readAnswer();
                if (!answer) break;
                ASSERT_EQ(answer->status, 200) << answer->raw;
                seen[1].acknowledged = value;
            }
        });
        // The server compacts the first run's log soon after it starts; its snapshot is
        // written to a temporary file first. The stop comes after the first acknowledged write.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen[1].acknowledged == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (!caughtCompacting && std::chrono::steady_clock::now() < until) {
            caughtCompacting = fs::exists(dir / "states.snapshot.tmp");
            if (!caughtCompacting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(kill(server.pid, SIGTERM), 0);
        int status = 0;
        ASSERT_EQ(waitpid(server.pid, &status, 0), server.pid);
        server.pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        stop = true;
        load.join();
    }
    RecordProperty("stopped_while_compacting", caughtCompacting ? "yes" : "no");
    SCOPED_TRACE(caughtCompacting ? "stopped while compacting" : "stopped, compaction not seen");
    EXPECT_GT(seen[1].acknowledged, 0);

    temp_dir backup;
    const fs::path archive = backup.path / "corvane-states.tar.gz";
    const auto run = [](const std::string& command) {
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    };
    run("tar -C '" + states.path.string() + "' -czf '" + archive.string() + "' states");
    temp_dir restoredPlace;
    run("tar -C '" + restoredPlace.path.string() + "' -xzpf '" + archive.string() + "'");

    running_server restored(definitions,
                            {{"WEBHOOK_STATE_DIR", (restoredPlace.path / "states").string()}});
    const std::vector<std::int64_t> values =
        parseStates(answerTo(restored.port, readTarget("m")).body);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(switches)) << restored.log();
    EXPECT_EQ(values[0], 5) << "the momentary value was never read";
    EXPECT_GE(values[1], seen[1].acknowledged.load()) << "an acknowledged value was lost";
    EXPECT_LE(values[1], seen[1].attempted.load());
    const std::string big = answerTo(restored.port, readTarget("big")).body;
    EXPECT_EQ(big.substr(0, 9), "[7,8,9,0,");
    EXPECT_EQ(corvane::testing::settledLog(restored, "/m", "hook m"), "");
}

}  // namespace

namespace {

// Context switches of all the process's threads so far: each wake-up from a sleep counts one.
std::uint64_t contextSwitches(pid_t pid) {
    std::uint64_t total = 0;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code gone;
    for (const auto& task : fs::directory_iterator(tasks, gone)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") == std::string::npos) continue;
            total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

TEST(StateRecordEndToEnd, AnIdleServerWithStatesOnDiskSleeps) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own thread wakes the process ten times a second";
#endif
    temp_dir states;
    const environment env{{"WEBHOOK_STATE_DIR", (states.path / "states").string()}};
    const std::string definitions = hookDefinition("a", 3, "[0]") + hookDefinition("b", 2, "[]");
    {
        running_server first(definitions, env);
        EXPECT_EQ(answerTo(first.port, writeTarget("a", "[1,2,3]")).status, 200);
    }
    // The second start compacts the first one's log in the background, then the changes are
    // synced; after that nothing is left to do.
    running_server server(definitions, env);
    EXPECT_EQ(answerTo(server.port, writeTarget("b", "[4,5]")).status, 200);
    EXPECT_EQ(answerTo(server.port, readTarget("a")).body, "[1,2,3]\n");
    const auto window = std::chrono::milliseconds(500);
    std::uint64_t before = contextSwitches(server.pid);
    const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < settleBy) {
        std::this_thread::sleep_for(window);
        const std::uint64_t now = contextSwitches(server.pid);
        if (now == before) break;
        before = now;
    }
    // A server that polled ten times a second would wake about 40 times here.
    std::this_thread::sleep_for(4 * window);
    EXPECT_LE(contextSwitches(server.pid) - before, 3u);
    EXPECT_TRUE(fs::exists(states.path / "states" / "states.snapshot"));
}

}  // namespace

namespace {

TEST(StateRecordEndToEnd, AStartOnAFullDiskServesTheRecordAndTakesChangesOnceThereIsRoom) {
    temp_dir states;
    const fs::path dir = states.path / "states";
    const std::string definitions = hookDefinition("a", 3, "[]");
    {
        running_server first(definitions, {{"WEBHOOK_STATE_DIR", dir.string()}});
        EXPECT_EQ(answerTo(first.port, writeTarget("a", "[5,6,7]")).status, 200);
    }
    temp_dir work;
    const fs::path config = work.write("webhooks.yaml", definitions);
    {
        full_disk_server server(config, dir);
        ASSERT_GT(server.pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::optional<http_answer> read;
        while (!read && std::chrono::steady_clock::now() < deadline) {
            read = roundTrip(server.port, readTarget("a"));
            if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(read) << server.logText();
        EXPECT_EQ(read->body, "[5,6,7]\n");
        const http_answer refused = answerTo(server.port, writeTarget("a", "[1,1,1]"));
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, "Failed to record state\n");
        EXPECT_NE(server.logText().find("Cannot record changes: state record " + dir.string() +
                                        "/states.2.0.log.tmp: File too large; serving the "
                                        "recorded states, changes refused until there is room"),
                  std::string::npos)
            << server.logText();
        rlimit room{RLIM_INFINITY, RLIM_INFINITY};
        getrlimit(RLIMIT_FSIZE, &room);
        ASSERT_EQ(prlimit(server.pid, RLIMIT_FSIZE, &room, nullptr), 0);
        int status = 0;
        while (status != 200 && std::chrono::steady_clock::now() < deadline) {
            status = answerTo(server.port, writeTarget("a", "[8,8,8]")).status;
            if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(status, 200) << server.logText();
        EXPECT_EQ(server.logText().find("key-"), std::string::npos);
    }
    running_server restarted(definitions, {{"WEBHOOK_STATE_DIR", dir.string()}});
    EXPECT_EQ(answerTo(restarted.port, readTarget("a")).body, "[8,8,8]\n");
}

}  // namespace

namespace {

// What a kill in the middle of a start's renames leaves, then a kill soon after the next start,
// before its first compaction: the starts after them still read the record.
TEST(StateRecordEndToEnd, KillsDuringAndJustAfterAStartLeaveARecordThatStarts) {
    temp_dir states;
    const fs::path dir = states.path / "states";
    const fs::path copy = states.path / "crash";
    const std::string definitions = hookDefinition("a", 3, "[]");
    {
        running_server server(definitions, {{"WEBHOOK_STATE_DIR", dir.string()}});
        EXPECT_EQ(answerTo(server.port, writeTarget("a", "[5,6,7]")).status, 200);
        EXPECT_EQ(server.stop().signal, SIGKILL);
    }
    {
        // Held stopped as its port opens, its directory copied as a crash would leave it.
        running_server server(definitions, {{"WEBHOOK_STATE_DIR", dir.string()}});
        ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
        fs::copy(dir, copy);
        server.stop();
    }
    fs::remove(copy / "lock");
    // A kill in the middle of the renames of the second start's logs: the first renamed, the
    // others still under their temporary names.
    std::vector<fs::path> unrenamed;
    for (const auto& entry : fs::directory_iterator(copy)) {
        const std::string name = entry.path().filename();
        if (name.starts_with("states.2.") && name.ends_with(".log") && name != "states.2.0.log") {
            unrenamed.push_back(entry.path());
        }
    }
    if (unrenamed.empty()) GTEST_SKIP() << "one log per generation on this machine";
    for (const fs::path& log : unrenamed) fs::rename(log, log.string() + ".tmp");
    const environment env{{"WEBHOOK_STATE_DIR", copy.string()}};
    for (int start = 0; start < 3; ++start) {
        running_server server(definitions, env);
        EXPECT_EQ(answerTo(server.port, readTarget("a")).body, "[5,6,7]\n")
            << "start " << start << "\n"
            << server.log();
        EXPECT_EQ(server.stop().signal, SIGKILL);
    }
}

}  // namespace
