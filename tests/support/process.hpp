// Test helpers that run the built server binary as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::testing {

// Path of the built corvane-server, of corvane-server-check and of the shared test data folder.
std::filesystem::path serverBinary();
std::filesystem::path checkBinary();
std::filesystem::path sharedTestData();

// A fresh temporary directory, removed with its contents when the object goes.
struct temp_dir {
    std::filesystem::path path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::filesystem::path write(const std::string& name, const std::string& content) const;
};

struct exit_result {
    bool exited = false;    // ended by exit, not by a signal
    int status = -1;        // exit status when exited
    int signal = 0;         // the signal when not exited
    bool timedOut = false;  // still running at the deadline (then killed)
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
};

// Environment given to the child: exactly these variables (plus TZ, PATH and the sanitizer
// options from the test).
using environment = std::map<std::string, std::string>;

// The whole file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

// How many times the part stands in the text.
std::size_t occurrences(const std::string& text, const std::string& part);

// Starts the server binary in the background, its standard output and error sent to files.
pid_t spawnServer(const environment& env, const std::filesystem::path& workDir,
                  const std::vector<std::string>& args, const std::filesystem::path& outFile,
                  const std::filesystem::path& errFile);

// As spawnServer, for another built program.
pid_t spawnProgram(const std::filesystem::path& program, const environment& env,
                   const std::filesystem::path& workDir, const std::vector<std::string>& args,
                   const std::filesystem::path& outFile, const std::filesystem::path& errFile);

// As spawnProgram, and the child is killed when the calling thread ends (so when a test is killed
// before it could stop it): for helpers such as etcd members, started from the test's own thread.
pid_t spawnTiedProgram(const std::filesystem::path& program, const environment& env,
                       const std::filesystem::path& workDir, const std::vector<std::string>& args,
                       const std::filesystem::path& outFile, const std::filesystem::path& errFile);

// Runs the server to its end (or kills it at the deadline) and collects its output.
exit_result runToExit(const environment& env, std::chrono::milliseconds deadline,
                      const std::filesystem::path& workDir = {},
                      const std::vector<std::string>& args = {});

// As runToExit, for another built program.
exit_result runProgramToExit(const std::filesystem::path& program, const environment& env,
                             std::chrono::milliseconds deadline,
                             const std::filesystem::path& workDir = {},
                             const std::vector<std::string>& args = {});

// A free TCP port on loopback at the time of the call. Another process may take it before the
// caller binds it, so a server started on it is known to serve it only once awaitListening says so.
int freePort();

// Ports of the listening TCP sockets that the process holds.
std::set<int> listeningPorts(pid_t pid);

enum class start_outcome { listening, ended, timed_out };
// Waits until the child holds a socket listening on the port, or has ended (it is then reaped), or
// the time is up. A connection that succeeds proves nothing: the port may be another server's.
start_outcome awaitListening(pid_t pid, const std::set<int>& ports,
                             std::chrono::steady_clock::time_point until);
start_outcome awaitListening(pid_t pid, int port, std::chrono::steady_clock::time_point until);

enum class with_metrics { no, yes };

// A server started in the background; killed when the object goes.
struct running_server {
    pid_t pid = -1;
    int port = 0;
    int metricsPort = 0;  // with_metrics::yes: the free port METRICS_PORT was set to
    std::filesystem::path errFile;
    std::filesystem::path outFile;

    // Starts the server with the definitions text and extra variables, and waits until it
    // accepts connections on a free port (and listens on a free metrics port, when asked).
    explicit running_server(const std::string& definitions, environment env = {},
                            with_metrics metrics = with_metrics::no);
    ~running_server();
    running_server(const running_server&) = delete;
    running_server& operator=(const running_server&) = delete;

    std::string log() const;  // standard error so far
    std::string out() const;  // standard output so far
    // Waits until the log holds the text that many times; false after the deadline.
    bool waitForLog(const std::string& text, std::size_t times = 1,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    // Kills the server and returns how it ended.
    exit_result stop();

private:
    temp_dir dir_;
};

// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port);

}  // namespace corvane::testing
