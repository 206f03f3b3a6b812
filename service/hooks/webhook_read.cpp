// The read path: an authenticated GET answers the hook's states, taking its momentary values.
#include "service/hooks/webhook_read.hpp"

#include <utility>

#include "service/hooks/recorded_wait.hpp"
#include "service/http/request/prefer_wait.hpp"
#include "service/states/entity_tag.hpp"

namespace corvane {
namespace {

// The tag of the states at this version, in the answer's own storage.
void tagAnswer(answer_value& answer, std::uint64_t version) {
    answer.tag = makeEntityTag(version);
    answer.tags.entityTag = answer.tag.text();
}

// A request held before is answered now, saying how long it could have been held.
void noteWaited(answer_value& answer, const request& req) {
    if (req.waited != nullptr) answer.tags.preferenceApplied = req.waited->appliedText();
}

read_mode modeOf(read_kind kind) {
    switch (kind) {
        case read_kind::peek:
            return read_mode::peek;
        case read_kind::head:
            return read_mode::head;
        default:
            return read_mode::take;
    }
}

// The answer of a read the bank has made.
void answerRead(switch_bank& bank, std::string_view hookName, answer_value& answer,
                const request& req, read_kind kind, bank_read got) {
    if (got.recordError) {
        refuseUnrecordedChange(hookName, got.recordError, answer);
        return;
    }
    tagAnswer(answer, got.version);
    if (got.notModified) {
        if (req.waited == nullptr && !req.prefer.empty()) {
            if (const auto wait = preferredWait(req.prefer); wait && *wait > 0) {
                answer.wait = makeWaitRequest(bank.shared_from_this(), got.version, *wait);
                return;
            }
        }
        // The tag stays; the body is empty already.
        answer.head = answer_head{304, {}, false, {}};
    }
    noteWaited(answer, req);
    answer.sharedBody = std::move(got.shared);
    answer.take = std::move(got.take);
    // A HEAD, as before, is no read answer: its failed send is not logged.
    if (kind == read_kind::head) return;
    answer.read = true;
    answer.hookName = hookName;
}

std::string& startRead(answer_value& answer, read_kind kind) {
    return startAnswer(answer, kind == read_kind::head
                                   ? answer_head{}
                                   : answer_head{200, plainTextType, false, {}});
}

}  // namespace

void webhookRead(switch_bank& bank, std::string_view hookName, answer_value& answer,
                 const request& req, read_kind kind) {
    std::string& body = startRead(answer, kind);
    answerRead(bank, hookName, answer, req, kind, bank.read(body, modeOf(kind), req.ifNoneMatch));
}

boost::asio::awaitable<void> webhookReadRecorded(switch_bank& bank, std::string_view hookName,
                                                 answer_value& answer, const request& req,
                                                 read_kind kind) {
    state_record& record = *bank.record();
    while (true) {
        std::string& body = startRead(answer, kind);
        bank_read got = bank.readQueued(body, modeOf(kind), req.ifNoneMatch);
        if (got.waitFor) {
            // Whatever its outcome, the take decides again from what it left in memory.
            co_await awaitWritten(record, got.waitFor);
            continue;
        }
        if (got.recorded) {
            if (const std::error_code error = co_await awaitWritten(record, got.recorded)) {
                if (got.take) got.take->cancel();
                got = bank_read{};
                got.recordError = error;
            } else if (got.deferred) {
                got = bank.finishDeferred(*got.deferred, body, req.ifNoneMatch);
            }
        }
        answerRead(bank, hookName, answer, req, kind, std::move(got));
        co_return;
    }
}

}  // namespace corvane
