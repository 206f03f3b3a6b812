// The read path: an authenticated GET writes the hook's states, then resets its momentary switches.
#include "service/webhook_read.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "cmd/corvane-server/log.hpp"

namespace corvane {

namespace {

// Longest entry: a minus sign, 19 digits, and the comma after it.
constexpr std::size_t longestEntry = 21;

}  // namespace

void appendSwitchStateBody(std::string& out, std::span<const std::int64_t> states) {
    out.reserve(out.size() + states.size() * longestEntry + 3);
    out.push_back('[');
    // Entries go through a small stack block so the string is only ever appended to.
    std::array<char, 4096> block;
    char* const blockEnd = block.data() + block.size();
    char* cursor = block.data();
    bool first = true;
    for (const std::int64_t value : states) {
        if (blockEnd - cursor < static_cast<std::ptrdiff_t>(longestEntry)) {
            out.append(block.data(), cursor);
            cursor = block.data();
        }
        if (!first) *cursor++ = ',';
        first = false;
        if (value == 0) {
            *cursor++ = '0';
        } else {
            cursor = std::to_chars(cursor, blockEnd, value).ptr;
        }
    }
    out.append(block.data(), cursor);
    out.append("]\n");
}

void webhookRead(const webhook& hook, answer_writer& answer, const request&) {
    // One buffer per thread, reused: building a body allocates nothing once it has grown.
    thread_local std::string body;
    switch_states& states = *hook.SwitchStates;
    std::error_code sendError;
    {
        // The body handed out and the reset after it are one span for the hook's other requests.
        std::lock_guard<std::mutex> guard(states.lock);
        body.clear();
        appendSwitchStateBody(body, states.values);
        answer.head = answer_head{200, "text/plain; charset=utf-8", false};
        sendError = answer.write(body);
        if (!sendError) {
            const std::size_t size = states.values.size();
            for (const std::int64_t index : hook.MomentarySwitches) {
                if (index < 0 || static_cast<std::uint64_t>(index) >= size) {
                    throw std::out_of_range("momentary switch " + std::to_string(index) +
                                            " of webhook '" + hook.Name + "' is outside its " +
                                            std::to_string(size) + " switches");
                }
                states.values[static_cast<std::size_t>(index)] = 0;
            }
        }
    }
    if (sendError) logLine("Failed to send response: %v", sendError);
}

}  // namespace corvane
