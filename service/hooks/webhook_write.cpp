// The write path: an authenticated POST stores the first JSON value of its body over the states.
#include "service/hooks/webhook_write.hpp"

#include <mutex>
#include <string>

#include "cmd/corvane-server/log.hpp"
#include "service/states/durable_states.hpp"
#include "service/hooks/switch_state_reader.hpp"
#include "service/states/state_record.hpp"

namespace corvane {

namespace {

// Reads the body until its first value is complete, fails, or the body ends or breaks.
// Bytes after the first value are never asked for.
boost::asio::awaitable<read_status> readBody(switch_state_reader& reader, request& req) {
    if (req.body == nullptr) co_return finishSwitchStateBody(reader);
    for (;;) {
        const body_chunk chunk = co_await req.body->next();
        if (!chunk.data.empty()) {
            const read_status status = readSwitchStateChunk(reader, chunk.data).status;
            if (status != read_status::more) co_return status;
        }
        if (chunk.error) {
            reader.failReading("reading the body failed: " + chunk.error.message());
            co_return read_status::failed;
        }
        if (chunk.end) co_return finishSwitchStateBody(reader);
    }
}

}  // namespace

boost::asio::awaitable<void> webhookWrite(const webhook& hook, momentary_stores& stores,
                                          answer_value& answer, request& req) {
    switch_states& states = *hook.SwitchStates;
    // The array's length never changes, so it can be taken without the lock.
    switch_state_reader reader = makeSwitchStateReader(states.values.size());
    if (co_await readBody(reader, req) == read_status::done) {
        const auto elements = reader.elements();
        std::unique_lock<std::mutex> guard(states.lock);
        // Recorded first, under the lock, so the record holds the hook's changes in memory order;
        // a store that cannot be recorded is not made.
        if (states.record != nullptr) {
            if (const std::error_code error = recordStored(*states.record, hook.Path, elements)) {
                guard.unlock();
                refuseUnrecordedChange(hook, error, answer);
                co_return;
            }
        }
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (elements[i]) states.values[i] = *elements[i];
        }
        noteStore(hook, stores, elements);
        noteStatesChanged(states);
    }
    if (reader.error().empty()) co_return;
    logLine("Failed to parse json for '%s': %v", hook.Name, reader.error());
    writePlainTextError(answer, 400, "Failed to parse json");
}

}  // namespace corvane
