// Runs the built server as a child process for end-to-end tests.
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::testing {
namespace fs = std::filesystem;

// Runs programs as child processes and watches them from outside, through their exit status, their
// output files and the sockets they hold. Spawning goes through one fork and exec helper; after it
// a caller either waits for the exit under a deadline or polls until the child holds its listening
// ports. The running server chains these steps: choose ports, spawn, wait for the ports, probe one
// connection, and later kill and reap. A child can be reaped once only, so code that learns of its
// end must forget the pid.
fs::path serverBinary() {
    return CORVANE_SERVER_BINARY;
}
fs::path checkBinary() {
    return CORVANE_CHECK_BINARY;
}
fs::path sharedTestData() {
    return CORVANE_SHARED_TESTDATA;
}

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the path is taken from the pattern only after
    // the call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the test program.
    fs::remove_all(path, ignored);
}

fs::path temp_dir::write(const std::string& name, const std::string& content) const {
    fs::path file = path / name;
    // The temporary stream is closed at the end of this statement, so a child spawned afterwards
    // reads the full content.
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

namespace {

std::vector<std::string> childEnvironment(const environment& env) {
    std::vector<std::string> entries;
    // Of the parent's variables the child sees these five alone, so the developer's shell cannot
    // change a test. One that the caller also sets is skipped here, which leaves a single entry
    // per name.
    for (const char* inherited : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = getenv(inherited); value && !env.count(inherited))
            entries.push_back(std::string(inherited) + "=" + value);
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace

pid_t spawnServer(const environment& env, const fs::path& workDir,
                  const std::vector<std::string>& args, const fs::path& outFile,
                  const fs::path& errFile) {
    return spawnProgram(serverBinary(), env, workDir, args, outFile, errFile);
}

namespace {

pid_t spawn(const fs::path& program, const environment& env, const fs::path& workDir,
            const std::vector<std::string>& args, const fs::path& outFile, const fs::path& errFile,
            bool tied) {
    const pid_t parent = getpid();
    // Everything that allocates is prepared before the fork. In a process with several threads the
    // child may find the heap locked by a thread it does not have. The pointer arrays refer into
    // these strings, which must stay unchanged until execve.
    std::vector<std::string> envText = childEnvironment(env);
    std::vector<char*> envp;
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = program.string();
    std::vector<std::string> argText{binary};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argText) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The death signal covers a parent that ends after this call. One that ended before it has
        // already left the child to another process, which the comparison with the pid taken
        // before the fork detects. Linux sends the signal when the forking thread ends, so that
        // thread must outlive the child's use.
        if (tied && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(127);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (out < 0 || err < 0) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        // The directory changes after the output files are opened: relative output paths count
        // from the parent's directory, a relative program path from workDir.
        if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the parent sees the failure as exit status 127.
        _exit(127);
    }
    return pid;
}

}  // namespace

pid_t spawnProgram(const fs::path& program, const environment& env, const fs::path& workDir,
                   const std::vector<std::string>& args, const fs::path& outFile,
                   const fs::path& errFile) {
    return spawn(program, env, workDir, args, outFile, errFile, false);
}

pid_t spawnTiedProgram(const fs::path& program, const environment& env, const fs::path& workDir,
                       const std::vector<std::string>& args, const fs::path& outFile,
                       const fs::path& errFile) {
    return spawn(program, env, workDir, args, outFile, errFile, true);
}

namespace {

exit_result decode(int status) {
    exit_result result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Waits for the child until the deadline; kills it when it is still running then.
exit_result waitOrKill(pid_t pid, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (true) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return decode(status);
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child may end by itself just before this. It stays a zombie until the waitpid below, so
    // its pid cannot have passed to another process. The result then holds its own status but
    // still counts as timed out.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    exit_result result = decode(status);
    result.timedOut = true;
    return result;
}

}  // namespace

exit_result runToExit(const environment& env, std::chrono::milliseconds deadline,
                      const fs::path& workDir, const std::vector<std::string>& args) {
    return runProgramToExit(serverBinary(), env, deadline, workDir, args);
}

exit_result runProgramToExit(const fs::path& program, const environment& env,
                             std::chrono::milliseconds deadline, const fs::path& workDir,
                             const std::vector<std::string>& args) {
    // The directory goes away on return, which is why both outputs are copied into the result
    // first.
    temp_dir dir;
    pid_t pid = spawnProgram(program, env, workDir, args, dir.path / "out", dir.path / "err");
    exit_result result = waitOrKill(pid, deadline);
    result.out = readFile(dir.path / "out");
    result.err = readFile(dir.path / "err");
    return result;
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname reads the choice back. Closing
    // the socket gives the port up again, so the number is not reserved for the caller.
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

namespace {

// Inode and port of every listening TCP socket of the address family, asked of the kernel's
// socket diagnostics: it sends the listening sockets alone, however many connections are open
// (reading /proc/net/tcp costs tens of milliseconds with thousands of them). False when the
// kernel could not be asked.
bool addListeningSockets(int family, std::map<unsigned long, int>& portOfInode) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<std::uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask with one bit for each TCP state number. Listening is state 10, the
    // same value the /proc tables print as 0A.
    ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        close(fd);
        return false;
    }
    alignas(nlmsghdr) char buffer[16384];
    bool done = false;
    while (!done) {
        // A dump can span several datagrams, so reading goes on until the kernel's end marker.
        // Without that marker the function returns false, even if some sockets were already added.
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        auto left = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_ERROR) break;
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            const auto* info = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            portOfInode[info->idiag_inode] = ntohs(info->id.idiag_sport);
        }
        // NLMSG_NEXT takes each message's length off `left`, so a datagram walked to its end
        // leaves zero, while leaving the inner loop at an error message leaves a rest.
        if (left > 0 && !done) break;  // an error message
    }
    close(fd);
    return done;
}

// The same from the kernel's tables in /proc, for a kernel that does not answer the above.
void addListeningSocketsFromTables(std::map<unsigned long, int>& portOfInode) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(readFile(table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // Addresses and ports are in hex: a local field of 0100007F:1F90 gives port 8080.
            if (state == "0A")
                portOfInode[std::stoul(inode)] =
                    std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        }
    }
}

}  // namespace

std::set<int> listeningPorts(pid_t pid) {
    std::map<unsigned long, int> portOfInode;
    // One family failing is enough to read the tables for both. Entries already in the map are
    // then just written again under the same inode.
    if (!addListeningSockets(AF_INET, portOfInode) || !addListeningSockets(AF_INET6, portOfInode))
        addListeningSocketsFromTables(portOfInode);
    std::set<int> ports;
    std::error_code ignored;
    // Joins the sockets to the process by inode, so a port held by some other process does not
    // count. If the directory cannot be opened, the loop is empty and so is the result.
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const std::string target = fs::read_symlink(entry.path(), ignored).string();
        // A socket descriptor links to text such as "socket:[12345]". The prefix is 8 characters
        // long, and stoul stops at the closing bracket. A descriptor closed in the meantime gives
        // an empty target and is skipped.
        if (target.rfind("socket:[", 0) != 0) continue;
        const auto found = portOfInode.find(std::stoul(target.substr(8)));
        if (found != portOfInode.end()) ports.insert(found->second);
    }
    return ports;
}

start_outcome awaitListening(pid_t pid, const std::set<int>& ports,
                             std::chrono::steady_clock::time_point until) {
    for (;;) {
        int status = 0;
        // This reaps the child, so after `ended` the caller must neither signal nor wait for the
        // pid again.
        if (waitpid(pid, &status, WNOHANG) == pid) return start_outcome::ended;
        const std::set<int> held = listeningPorts(pid);
        // The child may hold more ports than asked for. std::includes needs both ranges sorted,
        // which std::set provides.
        if (std::includes(held.begin(), held.end(), ports.begin(), ports.end()))
            return start_outcome::listening;
        if (std::chrono::steady_clock::now() >= until) return start_outcome::timed_out;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

start_outcome awaitListening(pid_t pid, int port, std::chrono::steady_clock::time_point until) {
    return awaitListening(pid, std::set<int>{port}, until);
}

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Connects, says nothing, and waits for the server to close: then the server has taken the
// connection from the backlog and let go of its descriptor. A probe that only connected could
// still sit in the backlog, to be taken later and change what the server holds.
bool probeServed(int port, std::chrono::steady_clock::time_point until) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    // Ending the sending side gives the server an end of stream to react to, so it need not wait
    // for a request that never comes.
    shutdown(fd, SHUT_WR);
    bool closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char byte = 0;
        const ssize_t got = read(fd, &byte, 1);
        // An end of stream or an error such as a reset shows that the server let go. A byte that
        // arrives instead is dropped and the wait goes on.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            closed = true;
            break;
        }
    }
    close(fd);
    return closed;
}

}  // namespace

running_server::running_server(const std::string& definitions, environment env,
                               with_metrics metrics) {
    fs::path file = dir_.write("webhooks.yaml", definitions);
    outFile = dir_.path / "out";
    errFile = dir_.path / "err";
    // A port taken by someone else between freePort and the server's bind is retried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        env["PORT"] = std::to_string(port);
        std::set<int> ports{port};
        if (metrics == with_metrics::yes) {
            // The first port is already released, so the kernel may offer it again. Equal numbers
            // would also shrink `ports` to one entry.
            do metricsPort = freePort();
            while (metricsPort == port);
            env["METRICS_PORT"] = std::to_string(metricsPort);
            ports.insert(metricsPort);
        }
        // Keeps a config file the caller has set; on later attempts the entry exists already and
        // nothing changes.
        env.try_emplace("WEBHOOK_CONFIG_FILE", file.string());
        pid = spawnServer(env, dir_.path, {}, outFile, errFile);
        // One deadline covers both the wait for the ports and the probe, so an attempt does not
        // get 30 seconds for each.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const start_outcome started = awaitListening(pid, ports, until);
        if (started == start_outcome::ended) {
            // The child has been reaped, so its pid may come to name another process. Only this
            // outcome leads to another attempt, whose spawn empties the log file; the exception
            // below thus shows the last attempt's log.
            pid = -1;
            continue;
        }
        if (started == start_outcome::listening && probeServed(port, until)) return;
        stop();  // running but not serving; no destructor runs after the throw
        break;
    }
    throw std::runtime_error("server did not start; log:\n" + log());
}

running_server::~running_server() {
    if (pid > 0) stop();
}

std::string running_server::log() const {
    return readFile(errFile);
}
std::string running_server::out() const {
    return readFile(outFile);
}

bool running_server::waitForLog(const std::string& text, std::size_t times,
                                std::chrono::milliseconds deadline) const {
    auto until = std::chrono::steady_clock::now() + deadline;
    // The count comes before the deadline check, so even a zero deadline looks at the log once.
    while (occurrences(log(), text) < times) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

exit_result running_server::stop() {
    // A repeated call returns an empty result, because the first one set the pid to -1.
    if (pid <= 0) return {};
    kill(pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait needs no deadline. If the server had already ended by
    // itself, the status tells of that end instead. The files are read after it, when the server
    // can write no more.
    waitpid(pid, &status, 0);
    pid = -1;
    exit_result result = decode(status);
    result.out = out();
    result.err = log();
    return result;
}

}  // namespace corvane::testing
