// The hook record and its switch state array.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webhooks/state_waiters.hpp"

namespace corvane {

struct state_record;
struct rendered_body;  // the service's, see service/rendered_body.hpp

// A hook's switch states with the lock that orders the hook's concurrent requests, and the body
// last rendered from them, which the GETs share until the states change.
struct switch_states {
    std::mutex lock;
    std::vector<std::int64_t> values;
    // Where changes are recorded before they are made; null when states are not kept on disk.
    // Set before the port opens, read-only afterwards.
    state_record* record = nullptr;
    // The rest is guarded by lock too.
    std::uint64_t version = 0;  // bumped by every change of values once requests are served
    // The body of values at version, or null; immutable, so a send may hold it unlocked.
    std::shared_ptr<const rendered_body> renderedBody;
    // Requests held until version moves on.
    state_waiters waiters;
};

// Called under the lock after values changed: the rendered body no longer holds, and every
// request held for a change is woken.
inline void noteStatesChanged(switch_states& states) {
    ++states.version;
    states.renderedBody.reset();
    wakeWaiters(states.waiters);
}

// One hook of the definitions file. Copies share the one state array.
struct webhook {
    std::string Name;
    std::string Path;
    std::string SecretKey;
    // Reads like SecretKey but takes nothing and writes nothing; empty: no such key.
    std::string PeekKey;
    std::int64_t NumSwitches = 0;
    std::vector<std::int64_t> MomentarySwitches;
    std::shared_ptr<switch_states> SwitchStates;
};

}  // namespace corvane
