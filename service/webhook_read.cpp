// The read path: an authenticated GET answers the hook's states and takes its momentary values.
#include "service/webhook_read.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/corvane-server/log.hpp"
#include "service/switch_state_body.hpp"
#include "webhooks/state_record.hpp"

namespace corvane {

namespace {

// Takes each momentary value out of its switch, in list order; an index listed twice takes 0
// the second time. Called under the hook's lock.
void takeMomentary(const webhook& hook, momentary_stores& stores, momentary_take& taken) {
    std::vector<std::int64_t>& values = hook.SwitchStates->values;
    taken.hook = &hook;
    taken.stores = &stores;
    taken.takenAt = stores.storeCount;
    taken.values.clear();
    for (const std::int64_t index : hook.MomentarySwitches) {
        if (index < 0 || static_cast<std::uint64_t>(index) >= values.size()) {
            throw std::out_of_range("momentary switch " + std::to_string(index) + " of webhook '" +
                                    hook.Name + "' is outside its " +
                                    std::to_string(values.size()) + " switches");
        }
        std::int64_t& state = values[static_cast<std::size_t>(index)];
        taken.values.push_back(state);
        state = 0;
    }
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

void logRecordFailure(const webhook& hook, std::error_code error) {
    logLine("Failed to record state for '%s': %v", hook.Name, error);
}

}  // namespace

void webhookRead(const webhook& hook, momentary_stores& stores, answer_value& answer,
                 const request&) {
    switch_states& states = *hook.SwitchStates;
    std::string& body = startAnswer(answer, {200, plainTextType, false, {}});
    if (hook.MomentarySwitches.empty()) {
        // Nothing to take, so the read needs the lock only to copy the states: a large hook's
        // body is built while its other requests go on.
        thread_local std::vector<std::int64_t> snapshot;
        {
            std::lock_guard<std::mutex> guard(states.lock);
            snapshot.assign(states.values.begin(), states.values.end());
        }
        appendSwitchStateBody(body, snapshot);
        // Still a read answer: a failed send is logged.
        answer.taken.hook = &hook;
        answer.taken.stores = &stores;
        return;
    }
    // The body and the take are one span for the hook's other requests. The send comes later,
    // outside the lock, so one client's network never holds up the hook.
    std::unique_lock<std::mutex> guard(states.lock);
    if (states.record != nullptr) {
        if (const std::error_code error = recordTake(hook, *states.record)) {
            guard.unlock();
            logRecordFailure(hook, error);
            writePlainTextError(answer, 503, "Failed to record state");
            return;
        }
    }
    appendSwitchStateBody(body, states.values);
    takeMomentary(hook, stores, answer.taken);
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
        for (const state_assignment& assignment : back) {
            states.values[static_cast<std::size_t>(assignment.position)] = assignment.value;
        }
        guard.unlock();
        // Logged once the values are back (and recorded), so the line tells they are kept.
        logLine("Failed to send response: %v", sendError);
        if (recordError) logRecordFailure(hook, recordError);
    }
    clearTake(taken);
}

}  // namespace corvane
