// The write path: an authenticated POST stores the first JSON value of its body over the states.
#include "service/hooks/webhook_write.hpp"

#include <string>

#include "cmd/corvane-server/log.hpp"
#include "service/hooks/switch_state_reader.hpp"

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

boost::asio::awaitable<void> webhookWrite(switch_bank& bank, std::string_view hookName,
                                          answer_value& answer, request& req) {
    switch_state_reader reader = makeSwitchStateReader(bank.size());
    if (co_await readBody(reader, req) == read_status::done) {
        if (const std::error_code error = bank.store(reader.elements())) {
            refuseUnrecordedChange(hookName, error, answer);
            co_return;
        }
    }
    if (reader.error().empty()) co_return;
    logLine("Failed to parse json for '%s': %v", hookName, reader.error());
    writePlainTextError(answer, 400, "Failed to parse json");
}

}  // namespace corvane
