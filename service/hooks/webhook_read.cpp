// The read path: an authenticated GET answers the hook's states and takes its momentary values.
#include "service/hooks/webhook_read.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cmd/corvane-server/log.hpp"
#include "service/states/durable_states.hpp"
#include "service/states/rendered_body.hpp"
#include "service/states/switch_state_body.hpp"
#include "service/states/state_record.hpp"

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

}  // namespace

void webhookRead(const webhook& hook, momentary_stores& stores, answer_value& answer,
                 const request&) {
    switch_states& states = *hook.SwitchStates;
    std::string& body = startAnswer(answer, {200, plainTextType, false, {}});
    // The body and the take are one span for the hook's other requests. The send comes later,
    // outside the lock, so one client's network never holds up the hook.
    std::unique_lock<std::mutex> guard(states.lock);
    if (momentaryAllZero(hook, states.values)) {
        // Nothing is taken, so this answer may be shared: no momentary value is reported twice.
        // (The take of zeros still marks a read answer, whose failed send is logged.)
        takeMomentary(hook, stores, answer.taken);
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
    if (takeMomentary(hook, stores, answer.taken)) noteStatesChanged(states);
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
        // Logged once the values are back (and recorded), so the line tells they are kept.
        logLine("Failed to send response: %v", sendError);
        if (recordError) logRecordFailure(hook, recordError);
    }
    clearTake(taken);
}

}  // namespace corvane
