// The read path: an authenticated GET answers the hook's states, taking its momentary values.
#include "service/hooks/webhook_read.hpp"

#include <utility>

#include "service/http/request/prefer_wait.hpp"

namespace corvane {
namespace {

// The tag of the states at this version, in the answer's own storage.
void tagAnswer(const switch_bank& bank, answer_value& answer, std::uint64_t version) {
    answer.tag = bank.tagOf(version);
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
    if (got.error) {
        refuseUnrecordedChange(hookName, got.error, answer);
        return;
    }
    tagAnswer(bank, answer, got.version);
    if (got.notModified) {
        if (req.waited == nullptr && !req.prefer.empty()) {
            if (const auto wait = preferredWait(req.prefer); wait && *wait > 0) {
                answer.wait = makeWaitRequest(bank.shared_from_this(), got.version, *wait);
                return;
            }
        }
        // The tag stays; the body is empty already.
        answer.head = answer_head{304, {}, false, {}, {}};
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
                                   : answer_head{200, plainTextType, false, {}, {}});
}

}  // namespace

std::optional<bank_read> webhookRead(switch_bank& bank, std::string_view hookName,
                                     answer_value& answer, const request& req, read_kind kind) {
    std::string& body = startRead(answer, kind);
    bank_read got = bank.read(body, modeOf(kind), req.ifNoneMatch);
    if (got.pending.ticket) return got;
    answerRead(bank, hookName, answer, req, kind, std::move(got));
    return std::nullopt;
}

boost::asio::awaitable<void> awaitWebhookRead(switch_bank& bank, std::string_view hookName,
                                              answer_value& answer, const request& req,
                                              read_kind kind, bank_read got) {
    co_await awaitRead(bank, got, answer.body, modeOf(kind), req.ifNoneMatch);
    answerRead(bank, hookName, answer, req, kind, std::move(got));
}

}  // namespace corvane
