// The read path: an authenticated GET answers the hook's states and takes its momentary values.
#include "service/webhook_read.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/corvane-server/log.hpp"
#include "service/switch_state_body.hpp"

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
    std::lock_guard<std::mutex> guard(states.lock);
    appendSwitchStateBody(body, states.values);
    takeMomentary(hook, stores, answer.taken);
}

void finishRead(momentary_take& taken, std::error_code sendError) {
    if (taken.hook == nullptr) return;
    if (sendError) {
        logLine("Failed to send response: %v", sendError);
        const webhook& hook = *taken.hook;
        switch_states& states = *hook.SwitchStates;
        std::lock_guard<std::mutex> guard(states.lock);
        for (std::size_t entry = 0; entry < taken.values.size(); ++entry) {
            // A taken 0 is nothing to give back, and writing it could undo another GET's return.
            if (taken.values[entry] == 0) continue;
            if (taken.stores->lastStore[entry] > taken.takenAt) continue;  // a newer value stands
            states.values[static_cast<std::size_t>(hook.MomentarySwitches[entry])] =
                taken.values[entry];
        }
    }
    clearTake(taken);
}

}  // namespace corvane
