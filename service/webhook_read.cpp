// The read path: an authenticated GET answers the hook's states and takes its momentary values.
#include "service/webhook_read.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cmd/corvane-server/log.hpp"
#include "metrics/metrics.hpp"
#include "service/durable_states.hpp"
#include "service/entity_tag.hpp"
#include "service/prefer_wait.hpp"
#include "service/rendered_body.hpp"
#include "service/switch_state_body.hpp"
#include "webhooks/state_record.hpp"

namespace corvane {

namespace {

// Takes each momentary value out of its switch, in list order; an index listed twice takes 0
// the second time. Called under the hook's lock; true when a switch changed.
bool takeMomentary(const webhook& hook, momentary_stores& stores, momentary_take& taken) {
    std::vector<std::int64_t>& values = hook.SwitchStates->values;
    taken.hook = &hook;
    taken.stores = &stores;
    taken.takenAt = stores.storeCount;
    taken.values.clear();
    bool changed = false;
    for (const std::int64_t index : hook.MomentarySwitches) {
        if (index < 0 || static_cast<std::uint64_t>(index) >= values.size()) {
            throw std::out_of_range("momentary switch " + std::to_string(index) + " of webhook '" +
                                    hook.Name + "' is outside its " +
                                    std::to_string(values.size()) + " switches");
        }
        std::int64_t& state = values[static_cast<std::size_t>(index)];
        taken.values.push_back(state);
        changed = changed || state != 0;
        state = 0;
    }
    return changed;
}

// Whether every momentary switch reads 0 (false for one outside the states, which the take
// then reports), so a GET changes nothing and may share the rendered body.
bool momentaryAllZero(const webhook& hook, std::span<const std::int64_t> values) {
    return std::all_of(hook.MomentarySwitches.begin(), hook.MomentarySwitches.end(),
                       [&](std::int64_t index) {
                           return index >= 0 && static_cast<std::uint64_t>(index) < values.size() &&
                                  values[static_cast<std::size_t>(index)] == 0;
                       });
}

std::shared_ptr<const rendered_body> renderBody(std::span<const std::int64_t> values) {
    std::string body;
    appendSwitchStateBody(body, values);
    return keepRenderedBody(std::move(body));
}

// The hook's rendered body, called with its lock held: the one kept, or one made from a copy of
// the states taken now. The lock is let go while the body is made (a large hook's body is built
// while its other requests go on), and the body is kept unless the states changed meanwhile.
// Returns with the lock let go.
std::shared_ptr<const rendered_body> sharedBody(switch_states& states,
                                                std::unique_lock<std::mutex>& guard) {
    std::shared_ptr<const rendered_body> body = states.renderedBody;
    if (body) {
        guard.unlock();
        return body;
    }
    thread_local std::vector<std::int64_t> snapshot;
    snapshot.assign(states.values.begin(), states.values.end());
    const std::uint64_t version = states.version;
    guard.unlock();
    body = renderBody(snapshot);
    guard.lock();
    if (states.version == version && !states.renderedBody) states.renderedBody = body;
    guard.unlock();
    return body;
}

// Records, under the hook's lock, the zeroing of each momentary switch that holds a value, so
// that no value is reported again after a crash. No value to take: no system call.
std::error_code recordTake(const webhook& hook, state_record& record) {
    const std::vector<std::int64_t>& values = hook.SwitchStates->values;
    thread_local std::vector<std::int64_t> positions;
    positions.clear();
    for (const std::int64_t index : hook.MomentarySwitches) {
        if (index >= 0 && static_cast<std::uint64_t>(index) < values.size() &&
            values[static_cast<std::size_t>(index)] != 0)
            positions.push_back(index);
    }
    return recordZeroed(record, hook.Path, positions);
}

// Marks a read answer that takes nothing, so that its failed send is still logged.
void markRead(const webhook& hook, momentary_stores& stores, momentary_take& taken) {
    taken.hook = &hook;
    taken.stores = &stores;
    taken.takenAt = stores.storeCount;
    taken.values.clear();
}

// The tag of the states at this version, in the answer's own storage.
void tagAnswer(answer_value& answer, std::uint64_t version) {
    answer.tag = makeEntityTag(version);
    answer.tags.entityTag = answer.tag.text();
}

// A request held before is answered now, saying how long it could have been held.
void noteWaited(answer_value& answer, const request& req) {
    if (req.waited != nullptr) answer.tags.preferenceApplied = req.waited->appliedText();
}

}  // namespace

void webhookRead(const webhook& hook, momentary_stores& stores, answer_value& answer,
                 const request& req, read_kind kind) {
    switch_states& states = *hook.SwitchStates;
    std::string& body =
        startAnswer(answer, kind == read_kind::head ? answer_head{}
                                                    : answer_head{200, plainTextType, false, {}});
    // The body and the take are one span for the hook's other requests. The send comes later,
    // outside the lock, so one client's network never holds up the hook.
    std::unique_lock<std::mutex> guard(states.lock);
    const bool nothingToTake = momentaryAllZero(hook, states.values);
    const std::uint64_t version = states.version;
    tagAnswer(answer, version);
    // A GET that would take a value is never answered 304: the value must reach an answer.
    if ((nothingToTake || kind != read_kind::take) && !req.ifNoneMatch.empty() &&
        noneMatchNames(req.ifNoneMatch, answer.tag.text())) {
        if (req.waited == nullptr && !req.prefer.empty()) {
            if (const auto wait = preferredWait(req.prefer); wait && *wait > 0) {
                answer.wait = makeWaitRequest(states, version, *wait);
                return;
            }
        }
        guard.unlock();
        // The tag stays; the body is empty already.
        answer.head = answer_head{304, {}, false, {}};
        noteWaited(answer, req);
        if (kind != read_kind::head) markRead(hook, stores, answer.taken);
        return;
    }
    if (kind != read_kind::take || nothingToTake) {
        // Nothing is taken, so this answer may be shared: no momentary value is reported twice.
        // (The take of zeros still marks a read answer, whose failed send is logged.)
        // (A HEAD, as before, is no read answer: its failed send is not logged.)
        if (kind == read_kind::take) {
            takeMomentary(hook, stores, answer.taken);
        } else if (kind == read_kind::peek) {
            markRead(hook, stores, answer.taken);
        }
        noteWaited(answer, req);
        if (kind == read_kind::head) return;
        answer.sharedBody = sharedBody(states, guard);
        return;
    }
    if (states.record != nullptr) {
        if (const std::error_code error = recordTake(hook, *states.record)) {
            guard.unlock();
            refuseUnrecordedChange(hook, error, answer);
            return;
        }
    }
    // This answer alone reports the values it takes; its body is its own.
    appendSwitchStateBody(body, states.values);
    noteWaited(answer, req);
    if (takeMomentary(hook, stores, answer.taken)) {
        metrics::countMomentaryTaken(static_cast<std::uint64_t>(
            std::count_if(answer.taken.values.begin(), answer.taken.values.end(),
                          [](std::int64_t value) { return value != 0; })));
        noteStatesChanged(states);
    }
}

void finishRead(momentary_take& taken, std::error_code sendError) {
    if (taken.hook == nullptr) return;
    if (sendError) {
        const webhook& hook = *taken.hook;
        switch_states& states = *hook.SwitchStates;
        thread_local std::vector<state_assignment> back;
        back.clear();
        std::unique_lock<std::mutex> guard(states.lock);
        for (std::size_t entry = 0; entry < taken.values.size(); ++entry) {
            // A taken 0 is nothing to give back, and writing it could undo another GET's return.
            if (taken.values[entry] == 0) continue;
            if (taken.stores->lastStore[entry] > taken.takenAt) continue;  // a newer value stands
            back.push_back(
                {static_cast<std::uint64_t>(hook.MomentarySwitches[entry]), taken.values[entry]});
        }
        // A put-back that cannot be recorded is still made: dropping it would lose the value
        // for sure, while memory ahead of the record loses it only to a crash before the next
        // compaction, which writes memory's states.
        std::error_code recordError;
        if (states.record != nullptr) recordError = recordAssigned(*states.record, hook.Path, back);
        bool changed = false;
        for (const state_assignment& assignment : back) {
            std::int64_t& state = states.values[static_cast<std::size_t>(assignment.position)];
            changed = changed || state != assignment.value;
            state = assignment.value;
        }
        if (changed) noteStatesChanged(states);
        guard.unlock();
        metrics::countMomentaryGivenBack(back.size());
        // Logged once the values are back (and recorded), so the line tells they are kept.
        logLine("Failed to send response: %v", sendError);
        if (recordError) logRecordFailure(hook, recordError);
    }
    clearTake(taken);
}

}  // namespace corvane
