// The write path: an authenticated POST stores the first JSON value of its body over the states.
#include "service/hooks/webhook_write.hpp"

#include <optional>
#include <string>

#include "cmd/corvane-server/log.hpp"
#include "service/hooks/switch_state_reader.hpp"

namespace corvane {

namespace {

// What one piece of the body does to the reader: more when the reader wants the next piece.
read_status takePiece(switch_state_reader& reader, const body_chunk& chunk) {
    if (!chunk.data.empty()) {
        const read_status status = readSwitchStateChunk(reader, chunk.data).status;
        if (status != read_status::more) return status;
    }
    if (chunk.error) {
        reader.failReading("reading the body failed: " + chunk.error.message());
        return read_status::failed;
    }
    if (chunk.end) return finishSwitchStateBody(reader);
    return read_status::more;
}

// Reads what of the body has arrived already, without a suspension: a short body usually came
// with its head, and is then read here whole.
read_status readArrivedBody(switch_state_reader& reader, request& req) {
    if (req.body == nullptr) return finishSwitchStateBody(reader);
    if (!req.body->ready) return read_status::more;
    read_status status = read_status::more;
    while (status == read_status::more) {
        const std::optional<body_chunk> chunk = req.body->ready();
        if (!chunk) break;
        status = takePiece(reader, *chunk);
    }
    return status;
}

// Reads the body until its first value is complete, fails, or the body ends or breaks.
// Bytes after the first value are never asked for.
boost::asio::awaitable<read_status> readBody(switch_state_reader& reader, request& req) {
    for (;;) {
        const read_status status = takePiece(reader, co_await req.body->next());
        if (status != read_status::more) co_return status;
    }
}

}  // namespace

boost::asio::awaitable<void> webhookWrite(switch_bank& bank, std::string_view hookName,
                                          answer_value& answer, request& req) {
    switch_state_reader reader = makeSwitchStateReader(bank.size());
    read_status status = readArrivedBody(reader, req);
    if (status == read_status::more) status = co_await readBody(reader, req);
    if (status == read_status::done) {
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
