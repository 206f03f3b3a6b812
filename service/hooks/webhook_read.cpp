// The read path: an authenticated GET answers the hook's states, taking its momentary values.
#include "service/hooks/webhook_read.hpp"

#include <utility>

#include "service/http/answer/http_date.hpp"
#include "service/http/request/prefer_wait.hpp"

namespace corvane {
namespace {

// The tag of the states at this version and the time of their change, in the answer's own
// storage.
void tagAnswer(const switch_bank& bank, answer_value& answer, std::uint64_t version,
               std::int64_t changedAt) {
    answer.tag = bank.tagOf(version);
    answer.tags.entityTag = answer.tag.text();
    copyHttpDate(static_cast<std::time_t>(changedAt), answer.lastModified.data());
    answer.tags.lastModified = {answer.lastModified.data(), answer.lastModified.size()};
}

// If-None-Match, or without it an If-Modified-Since that holds a date (RFC 9110 13.1.3: any
// other value is ignored).
read_condition conditionOf(const request& req) {
    if (!req.ifNoneMatch.empty() || req.ifModifiedSince.empty()) return {req.ifNoneMatch};
    const std::optional<std::time_t> since = parseHttpDate(req.ifModifiedSince);
    if (!since) return {};
    return {{}, static_cast<std::int64_t>(*since)};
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
    tagAnswer(bank, answer, got.version, got.changedAt);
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
    // A held read that takes nothing answers the change that woke it: a take that came first
    // has not hidden the value from it.
    if (kind != read_kind::take && req.waited != nullptr && req.waited->woke.body) {
        const woken_states& woke = req.waited->woke;
        bank_read got;
        got.version = woke.version;
        got.changedAt = woke.changedAt;
        if (kind == read_kind::peek) got.shared = woke.body;
        answerRead(bank, hookName, answer, req, kind, std::move(got));
        return std::nullopt;
    }
    bank_read got = bank.read(body, modeOf(kind), conditionOf(req));
    if (got.pending.ticket) return got;
    answerRead(bank, hookName, answer, req, kind, std::move(got));
    return std::nullopt;
}

boost::asio::awaitable<void> awaitWebhookRead(switch_bank& bank, std::string_view hookName,
                                              answer_value& answer, const request& req,
                                              read_kind kind, bank_read got) {
    co_await awaitRead(bank, got, answer.body, modeOf(kind), conditionOf(req));
    answerRead(bank, hookName, answer, req, kind, std::move(got));
}

}  // namespace corvane
