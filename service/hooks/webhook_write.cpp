// The write path: an authenticated POST stores the first JSON value of its body over the states.
#include "service/hooks/webhook_write.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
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

// Stores what a complete body gave, or answers why it cannot be stored. A store its bank's
// store decides later is pending: its answer waits for the decision.
bank_change finishWrite(switch_bank& bank, std::string_view hookName, answer_value& answer,
                        const switch_state_reader& reader, read_status status) {
    bank_change change;
    if (status == read_status::done) {
        change = bank.store(reader.elements());
        if (change.error) {
            refuseUnrecordedChange(hookName, change.error, answer);
            return {};
        }
    }
    // Elements refused among stored ones: the stored ones stay (and may still be refused by
    // the store, whose 503 then replaces this answer).
    if (reader.error().empty()) return change;
    logLine("Failed to parse json for '%s': %v", hookName, reader.error());
    writePlainTextError(answer, 400, "Failed to parse json");
    return change;
}

// The write of a body that arrived with its head, made here whole; otherwise the reader that
// has read what arrived, to go on with. The reader is large, and a coroutine frame that holds it
// is allocated afresh each time, so it stays on this function's stack unless the body streams.
std::unique_ptr<switch_state_reader> writeArrived(switch_bank& bank, std::string_view hookName,
                                                  answer_value& answer, request& req,
                                                  bank_change& change) {
    switch_state_reader reader = makeSwitchStateReader(bank.size());
    const read_status status = readArrivedBody(reader, req);
    if (status == read_status::more)
        return std::make_unique<switch_state_reader>(std::move(reader));
    change = finishWrite(bank, hookName, answer, reader, status);
    return nullptr;
}

// The answer goes out once the store has made the change last, and it is in memory.
boost::asio::awaitable<void> answerWhenStored(switch_bank& bank, std::string_view hookName,
                                              answer_value& answer, bank_change change) {
    if (const std::error_code error = co_await awaitStore(bank, change))
        refuseUnrecordedChange(hookName, error, answer);
}

// The rest of a write whose body did not come whole with its head.
boost::asio::awaitable<void> writeStreamed(switch_bank& bank, std::string_view hookName,
                                           answer_value& answer, request& req,
                                           std::unique_ptr<switch_state_reader> rest) {
    const read_status status = co_await readBody(*rest, req);
    const bank_change change = finishWrite(bank, hookName, answer, *rest, status);
    if (change.pending) co_await answerWhenStored(bank, hookName, answer, change);
}

boost::asio::awaitable<void> answeredAlready() {
    co_return;
}

}  // namespace

// Not a coroutine itself: a body that came with its head is written here, and only the wait
// for its store, if any, is a coroutine, so that a waiting POST holds one frame fewer.
boost::asio::awaitable<void> webhookWrite(switch_bank& bank, std::string_view hookName,
                                          answer_value& answer, request& req) {
    bank_change change;
    if (std::unique_ptr<switch_state_reader> rest =
            writeArrived(bank, hookName, answer, req, change))
        return writeStreamed(bank, hookName, answer, req, std::move(rest));
    if (!change.pending) return answeredAlready();
    return answerWhenStored(bank, hookName, answer, change);
}

}  // namespace corvane
