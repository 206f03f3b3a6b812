// The built server with standard error a pipe that nobody reads: requests are still answered,
// and once the pipe is read again a line says how many log lines were dropped. A reader that
// goes away for good does not end the server either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::testing::getRequest;
using corvane::testing::http_client;
using corvane::testing::temp_dir;

const std::string definitions = R"(- name: garage
  path: garage
  secret_key: s3cr3t-key
  num_switches: 2
)";
const std::string refusedLine = "Failed to authenticate request for webhook: garage";

// The server with standard error the write end of a named pipe whose read end the test holds
// and reads only when it chooses; killed when the object goes.
struct server_on_pipe {
    temp_dir dir;
    int reader = -1;
    pid_t pid = -1;
    int port = 0;

    server_on_pipe() {
        const fs::path file = dir.write("webhooks.yaml", definitions);
        const fs::path fifo = dir.path / "err";
        if (mkfifo(fifo.c_str(), 0600) != 0) return;
        // Opened first, without waiting for a writer, so the server's open finds a reader.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            const int candidate = corvane::testing::freePort();
            pid = corvane::testing::spawnServer(
                {{"PORT", std::to_string(candidate)}, {"WEBHOOK_CONFIG_FILE", file.string()}},
                dir.path, {}, dir.path / "out", fifo);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            switch (corvane::testing::awaitListening(pid, candidate, until)) {
                case corvane::testing::start_outcome::listening:
                    port = candidate;
                    break;
                case corvane::testing::start_outcome::ended:
                    pid = -1;  // the port was taken meanwhile; try another
                    break;
                case corvane::testing::start_outcome::timed_out:
                    return;
            }
        }
    }
    ~server_on_pipe() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader >= 0) close(reader);
    }
    server_on_pipe(const server_on_pipe&) = delete;
    server_on_pipe& operator=(const server_on_pipe&) = delete;

    // Reads the pipe until the text holds a match of the pattern; false after the deadline.
    bool readUntil(const std::regex& pattern, std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[65536];
        while (!std::regex_search(text, pattern)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            pollfd ready{reader, POLLIN, 0};
            if (poll(&ready, 1, 1000) <= 0) continue;
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
};

TEST(LogEndToEnd, RequestsAreAnsweredWhileStandardErrorIsNotRead) {
    server_on_pipe server;
    ASSERT_GE(server.reader, 0);
    ASSERT_NE(server.port, 0) << "the server did not start";

    // Each refused key logs a line: far more than the pipe and the log's queue hold.
    constexpr int batches = 30;
    constexpr int perBatch = 500;
    std::string batch;
    for (int i = 0; i < perBatch; ++i) batch += getRequest("/garage?key=guess-key");
    http_client client(server.port);
    ASSERT_TRUE(client.connected());
    for (int b = 0; b < batches; ++b) {
        ASSERT_TRUE(client.send(batch));
        for (int i = 0; i < perBatch; ++i) {
            const auto answer = client.readAnswer();
            ASSERT_TRUE(answer) << "no answer to refused request " << b * perBatch + i;
            ASSERT_EQ(answer->status, 404);
        }
    }
    for (int i = 0; i < 3; ++i) {
        const auto answer =
            corvane::testing::roundTrip(server.port, getRequest("/garage?key=s3cr3t-key"));
        ASSERT_TRUE(answer) << "no answer to GET " << i << " on a fresh connection";
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "[0,0]\n");
    }

    // Read again, the pipe gets the lines that were kept and then the count of the others.
    std::string text;
    const std::regex note(
        "\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Log: ([0-9]+) lines dropped "
        "while standard error was not being read\n");
    ASSERT_TRUE(server.readUntil(note, text))
        << text.substr(text.size() - std::min<std::size_t>(text.size(), 2000));
    std::smatch match;
    std::regex_search(text, match, note);
    const std::size_t dropped = std::stoul(match[1].str());
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(corvane::testing::occurrences(text, refusedLine + "\n") + dropped,
              static_cast<std::size_t>(batches * perBatch));
    EXPECT_EQ(text.substr(match.position(0) + match.length(0)), "") << "nothing after the note";
}

// Every refused key logs a line, each now written to a pipe without a reader: the writes fail,
// the lines are dropped, and the server goes on answering.
TEST(LogEndToEnd, AReaderThatWentAwayDoesNotEndTheServer) {
    server_on_pipe server;
    ASSERT_GE(server.reader, 0);
    ASSERT_NE(server.port, 0) << "the server did not start";
    close(server.reader);
    server.reader = -1;

    http_client client(server.port);
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(client.send(getRequest("/garage?key=guess-key")));
        const auto answer = client.readAnswer();
        ASSERT_TRUE(answer) << "no answer to refused request " << i;
        ASSERT_EQ(answer->status, 404);
    }
    // The first lines were written while the later requests were answered; a fresh connection's
    // answer and the process's state after it show that none of those writes ended it.
    const auto answer =
        corvane::testing::roundTrip(server.port, getRequest("/garage?key=s3cr3t-key"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "[0,0]\n");
    int status = 0;
    EXPECT_EQ(waitpid(server.pid, &status, WNOHANG), 0)
        << "the server ended" << (WIFSIGNALED(status) ? " by signal " : " with status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
}

}  // namespace
