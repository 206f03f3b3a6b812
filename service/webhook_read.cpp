// The read path: an authenticated GET answers the hook's states and takes its momentary values.
#include "service/webhook_read.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/corvane-server/log.hpp"
#include "service/switch_state_body.hpp"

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

std::shared_ptr<const std::string> renderBody(std::span<const std::int64_t> values) {
    auto body = std::make_shared<std::string>();
    appendSwitchStateBody(*body, values);
    return body;
}

// The hook's rendered body: the one kept, or one made now from a copy of the states. The lock is
// held only to copy them, so a large hook's body is built while its other requests go on; it is
// kept unless the states changed meanwhile.
std::shared_ptr<const std::string> sharedBodyUnlocked(switch_states& states) {
    thread_local std::vector<std::int64_t> snapshot;
    std::uint64_t version = 0;
    {
        std::lock_guard<std::mutex> guard(states.lock);
        if (states.renderedBody) return states.renderedBody;
        snapshot.assign(states.values.begin(), states.values.end());
        version = states.version;
    }
    std::shared_ptr<const std::string> body = renderBody(snapshot);
    std::lock_guard<std::mutex> guard(states.lock);
    if (states.version == version && !states.renderedBody) states.renderedBody = body;
    return body;
}

}  // namespace

void webhookRead(const webhook& hook, momentary_stores& stores, answer_value& answer,
                 const request&) {
    switch_states& states = *hook.SwitchStates;
    std::string& body = startAnswer(answer, {200, plainTextType, false, {}});
    if (hook.MomentarySwitches.empty()) {
        answer.sharedBody = sharedBodyUnlocked(states);
        // Still a read answer: a failed send is logged.
        answer.taken.hook = &hook;
        answer.taken.stores = &stores;
        return;
    }
    // The body and the take are one span for the hook's other requests. The send comes later,
    // outside the lock, so one client's network never holds up the hook.
    std::lock_guard<std::mutex> guard(states.lock);
    if (momentaryAllZero(hook, states.values)) {
        // Nothing is taken, so this answer may be shared: no momentary value is reported twice.
        if (!states.renderedBody) states.renderedBody = renderBody(states.values);
        answer.sharedBody = states.renderedBody;
        takeMomentary(hook, stores, answer.taken);
        return;
    }
    // This answer alone reports the values it takes; its body is its own.
    appendSwitchStateBody(body, states.values);
    if (takeMomentary(hook, stores, answer.taken)) noteStatesChanged(states);
}

void finishRead(momentary_take& taken, std::error_code sendError) {
    if (taken.hook == nullptr) return;
    if (sendError) {
        logLine("Failed to send response: %v", sendError);
        const webhook& hook = *taken.hook;
        switch_states& states = *hook.SwitchStates;
        std::lock_guard<std::mutex> guard(states.lock);
        bool changed = false;
        for (std::size_t entry = 0; entry < taken.values.size(); ++entry) {
            // A taken 0 is nothing to give back, and writing it could undo another GET's return.
            if (taken.values[entry] == 0) continue;
            if (taken.stores->lastStore[entry] > taken.takenAt) continue;  // a newer value stands
            std::int64_t& state =
                states.values[static_cast<std::size_t>(hook.MomentarySwitches[entry])];
            changed = changed || state != taken.values[entry];
            state = taken.values[entry];
        }
        if (changed) noteStatesChanged(states);
    }
    clearTake(taken);
}

}  // namespace corvane
