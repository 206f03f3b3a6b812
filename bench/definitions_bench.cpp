// Loads definitions files of 100, 10,000 and 100,000 hooks; prints the time and the peak memory.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webhooks/definitions_load.hpp"

namespace {

namespace fs = std::filesystem;

// Every hook has the same five lines. The index in the name and path keeps hooks distinct, so the
// number of hooks is all that grows between runs.
std::string definitionsText(int hooks) {
    std::string text;
    text.reserve(static_cast<std::size_t>(hooks) * 130);
    char key[33];
    for (int i = 0; i < hooks; ++i) {
        // Each half is padded to 16 hex digits, so 32 digits and the terminating NUL fill the 33
        // bytes. Multiplying by an odd constant modulo 2^32 is one-to-one, so no two hooks share a
        // key.
        std::snprintf(key, sizeof key, "%016x%016x", static_cast<unsigned>(i) * 2654435761u,
                      static_cast<unsigned>(i) ^ 0x5bd1e995u);
        text += "- name: hook number " + std::to_string(i) + "\n";
        text += "  path: hooks/" + std::to_string(i) + "\n";
        text += "  secret_key: \"" + std::string(key) + "\"\n";
        text += "  num_switches: 8\n";
        text += "  momentary_switches: [0, 3, 5]\n";
    }
    return text;
}

// Resident memory in KiB from /proc/self/status ("VmRSS" now, "VmHWM" the peak).
long statusKiB(const char* field) {
    // The number after the colon is read with std::stol, which skips the padding and stops before
    // the unit. A missing field gives -1.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Lets VmHWM start again from the current resident size.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The flush forces the write now, so a failed open or a refused write shows in the result.
    return static_cast<bool>(clear.flush());
}

struct measurement {
    double bestMs = 0;
    double medianMs = 0;
    long peakKiB = -1;  // above the resident size before the load
};

// `rounds` must be at least 1, because front() needs an element.
measurement measure(const fs::path& file, int rounds) {
    std::vector<double> times;
    measurement m;
    for (int round = 0; round < rounds; ++round) {
        // The routes' copies of the records, as registration keeps them.
        std::vector<corvane::webhook> registered;
        // The peak is reset before the baseline is read, and both come before the clock starts.
        // Without a reset VmHWM could still hold an earlier, larger peak, so peakKiB is then left
        // alone.
        bool peakKnown = resetPeak();
        long before = statusKiB("VmRSS:");
        auto start = std::chrono::steady_clock::now();
        corvane::loadWebhooks(file.string(),
                              [&](const corvane::webhook& hook) { registered.push_back(hook); });
        auto end = std::chrono::steady_clock::now();
        if (peakKnown) m.peakKiB = std::max(m.peakKiB, statusKiB("VmHWM:") - before);
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    m.bestMs = times.front();
    // With 5 rounds this is index 2, the middle one; with 20 it is index 10, the upper of the two
    // middle ones.
    m.medianMs = times[times.size() / 2];
    return m;
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("definitions-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("%10s %12s %12s %12s %14s\n", "hooks", "file bytes", "best ms", "median ms",
                "peak MiB");
    for (int hooks : {100, 10000, 100000}) {
        const fs::path file = dir / ("hooks-" + std::to_string(hooks) + ".yaml");
        {
            // The inner block closes the stream, so the whole text is in the file before measure()
            // loads it and file_size() reads its length.
            std::ofstream out(file, std::ios::binary);
            out << definitionsText(hooks);
        }
        measurement m = measure(file, hooks >= 100000 ? 5 : 20);
        std::printf("%10d %12ju %12.2f %12.2f %14.1f\n", hooks,
                    static_cast<std::uintmax_t>(fs::file_size(file)), m.bestMs, m.medianMs,
                    m.peakKiB < 0 ? -1.0 : static_cast<double>(m.peakKiB) / 1024.0);
    }
    fs::remove_all(dir);
    return 0;
}
