// The switch bank: reads, stores and the settling of takes, each one span under the bank's lock.
// Each change is submitted to the bank's store under that lock; one the store decides at once
// (the memory store's every change) is made here, one it decides later is made by its decision
// (applyDecided), in submission order. The waiters a change wakes are woken once the lock is let
// go.
#include "service/states/switch_bank.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "metrics/metrics.hpp"
#include "service/states/entity_tag.hpp"
#include "service/states/memory_store.hpp"
#include "service/states/switch_state_body.hpp"

namespace corvane {

namespace {

// Moves each momentary value into `taken`, in list order (an index listed twice takes 0 the
// second time), leaving 0 in its switch; returns how many were not 0.
std::uint64_t takeMomentary(std::span<std::int64_t> values, std::span<const std::int64_t> momentary,
                            std::vector<std::int64_t>& taken) {
    taken.reserve(taken.size() + momentary.size());
    std::uint64_t took = 0;
    for (const std::int64_t index : momentary) {
        std::int64_t& state = values[static_cast<std::size_t>(index)];
        taken.push_back(state);
        if (state != 0) ++took;
        state = 0;
    }
    return took;
}

// The time a change is made at: whole seconds, as Last-Modified gives it.
std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

void wakeWaiters(waking& woken) {
    if (woken.wakes.empty()) return;
    std::string text;
    appendSwitchStateBody(text, woken.values);
    woken.states.body = keepRenderedBody(std::move(text));
    for (const state_wake& wake : woken.wakes) wake(woken.states);
}

pending_take& pending_take::operator=(pending_take&& other) noexcept {
    if (this != &other) {
        if (bank) switch_bank::settle(std::move(*this), delivery::failed);
        bank = std::move(other.bank);
        takenAt = other.takenAt;
        takenVersion = other.takenVersion;
        values = std::move(other.values);
    }
    return *this;
}

pending_take::~pending_take() {
    if (!bank) return;
    try {
        bank->giveBack(*this);
    } catch (...) {
        // Nothing to do about a failure here; the values stay taken.
    }
}

switch_bank::switch_bank(std::string path, std::size_t switches,
                         std::vector<std::int64_t> momentary)
    : path_(std::move(path)),
      momentary_(std::move(momentary)),
      store_(&memoryStore()),
      mark_(store_->tagMark()),
      holdsReads_(store_->holdsReads()),
      values_(switches, 0),
      changedAt_(now()),
      lastStore_(momentary_.size(), 0) {
    for (const std::int64_t index : momentary_) {
        if (index < 0 || static_cast<std::uint64_t>(index) >= switches)
            throw std::out_of_range("momentary switch " + std::to_string(index) + " of '" + path_ +
                                    "' is outside its " + std::to_string(switches) + " switches");
    }
}

std::shared_ptr<switch_bank> switch_bank::make(std::string path, std::size_t switches,
                                               std::vector<std::int64_t> momentary) {
    return std::make_shared<switch_bank>(std::move(path), switches, std::move(momentary));
}

waking switch_bank::changed(std::int64_t at) {
    ++version_;
    changedAt_ = at;
    body_.reset();
    waking woken;
    woken.wakes = takeWaiters(waiters_);
    return woken;
}

void switch_bank::captureWoken(waking& woken) const {
    if (woken.wakes.empty()) return;
    woken.states.version = version_;
    woken.states.changedAt = changedAt_;
    woken.values.assign(values_.begin(), values_.end());
}

bool switch_bank::unchanged(const read_condition& condition, std::uint64_t version,
                            std::int64_t changedAt) const {
    if (!condition.ifNoneMatch.empty())
        return noneMatchNames(condition.ifNoneMatch, tagOf(version).text());
    return condition.modifiedSince && changedAt <= *condition.modifiedSince;
}

bool switch_bank::addWaiter(std::uint64_t version, state_wake wake) {
    std::lock_guard<std::mutex> guard(lock_);
    if (version != version_) return false;
    waiters_.waiting.push_back(std::move(wake));
    return true;
}

void switch_bank::keepIn(state_store& store) {
    store_ = &store;
    mark_ = store.tagMark();
    holdsReads_ = store.holdsReads();
    store.restore(*this);
}

bank_read switch_bank::read(std::string& ownBody, read_mode mode, const read_condition& condition) {
    if (!holdsReads_) return readAdmitted(ownBody, mode, condition);
    bank_read result;
    result.error = store_->admitRead(*this, result.pending.ticket);
    if (result.error) return result;
    if (!result.pending.ticket) return readAdmitted(ownBody, mode, condition);
    result.pending.next = pending_read::then::admitted;
    result.pending.bodyStart = ownBody.size();
    return result;
}

bank_read switch_bank::readAdmitted(std::string& ownBody, read_mode mode,
                                    const read_condition& condition) {
    bank_read result;
    result.pending.bodyStart = ownBody.size();
    std::unique_lock<std::mutex> guard(lock_);
    // A take decides from every change made: behind changes not yet decided, its own decision
    // decides it; so does a take from a store that holds the states elsewhere.
    const auto holdsValue = [&] {
        return std::any_of(momentary_.begin(), momentary_.end(), [&](std::int64_t index) {
            return values_[static_cast<std::size_t>(index)] != 0;
        });
    };
    if (mode == read_mode::take && !momentary_.empty() &&
        (undecided_ != 0 || (holdsReads_ && holdsValue()))) {
        auto deferred = std::make_unique<deferred_take>();
        state_change change;
        change.kind = change_kind::decidedTake;
        change.positions = momentary_;
        change.decided = deferred.get();
        change.at = now();
        change.atKept = change.at == keptAt_;
        if (store_->submit(*this, change, result.pending.ticket)) {
            result.pending.ticket = lastUndecided_;
            result.pending.next = pending_read::then::readAgain;
            return result;
        }
        deferred->takenAt = ++changes_;
        ++undecided_;
        lastUndecided_ = result.pending.ticket;
        result.pending.deferred = std::move(deferred);
        return result;
    }
    result.version = version_;
    result.changedAt = changedAt_;
    // The momentary switches that hold a value; none: the read changes nothing and may share.
    thread_local std::vector<std::int64_t> positions;
    positions.clear();
    if (mode == read_mode::take) {
        for (const std::int64_t index : momentary_) {
            if (values_[static_cast<std::size_t>(index)] != 0) positions.push_back(index);
        }
    }
    // Never when the read would take a value: that value must reach an answer.
    if (positions.empty() && unchanged(condition, version_, changedAt_)) {
        result.notModified = true;
        return result;
    }
    if (mode == read_mode::head) return result;
    if (positions.empty()) {
        result.shared = body_;
        if (result.shared) return result;
        // Made from a copy outside the lock, so a large hook's other requests go on meanwhile;
        // kept only if the states have not changed since the copy.
        thread_local std::vector<std::int64_t> snapshot;
        snapshot.assign(values_.begin(), values_.end());
        const std::uint64_t copied = version_;
        guard.unlock();
        std::string text;
        appendSwitchStateBody(text, snapshot);
        result.shared = keepRenderedBody(std::move(text));
        guard.lock();
        if (version_ == copied && !body_) body_ = result.shared;
        return result;
    }
    // Decided by the store first, so no value is reported again after a crash.
    state_change change;
    change.kind = change_kind::take;
    change.positions = positions;
    change.at = now();
    change.atKept = change.at == keptAt_;
    result.error = store_->submit(*this, change, result.pending.ticket);
    if (result.error) return result;
    // This answer alone reports the values it takes; its body is its own.
    appendSwitchStateBody(ownBody, values_);
    pending_take take;
    const std::uint64_t took = takeMomentary(values_, momentary_, take.values);
    take.takenAt = ++changes_;
    waking woken;
    if (!result.pending.ticket) {
        woken = changed(change.at);
        captureWoken(woken);
        guard.unlock();
        metrics::countMomentaryTaken(took);
    } else {
        // Made in memory once decided (applyDecided): until then the values stand, and every
        // later take waits for this one.
        for (std::size_t i = momentary_.size(); i-- > 0;)
            values_[static_cast<std::size_t>(momentary_[i])] = take.values[i];
        ++undecided_;
        lastUndecided_ = result.pending.ticket;
        guard.unlock();
    }
    take.bank = shared_from_this();
    result.take = std::move(take);
    wakeWaiters(woken);
    return result;
}

bank_change switch_bank::store(std::span<const std::optional<std::int64_t>> elements) {
    bank_change result;
    thread_local prepared_store prepared;
    store_->prepare(path_, elements, prepared);
    std::unique_lock<std::mutex> guard(lock_);
    // Submitted under the lock, so the store has the changes in the order they were made.
    state_change change;
    change.prepared = &prepared;
    change.at = now();
    change.atKept = change.at == keptAt_;
    result.error = store_->submit(*this, change, result.pending);
    if (result.error) return result;
    const std::size_t stored = std::min(elements.size(), values_.size());
    ++changes_;
    for (std::size_t entry = 0; entry < momentary_.size(); ++entry) {
        const auto index = static_cast<std::size_t>(momentary_[entry]);
        if (index < stored && elements[index]) lastStore_[entry] = changes_;
    }
    if (result.pending) {
        ++undecided_;
        lastUndecided_ = result.pending;
        return result;
    }
    for (std::size_t i = 0; i < stored; ++i) {
        if (elements[i]) values_[i] = *elements[i];
    }
    waking woken = changed(change.at);
    captureWoken(woken);
    guard.unlock();
    wakeWaiters(woken);
    return result;
}

bank_read switch_bank::readDecided(const deferred_take& decided, std::string& ownBody,
                                   const read_condition& condition) {
    bank_read result;
    result.version = decided.version;
    result.changedAt = decided.changedAt;
    const bool took = std::any_of(decided.taken.begin(), decided.taken.end(),
                                  [](std::int64_t value) { return value != 0; });
    if (!took && unchanged(condition, decided.version, decided.changedAt)) {
        result.notModified = true;
        return result;
    }
    appendSwitchStateBody(ownBody, decided.values);
    if (!took) return result;
    pending_take take;
    take.values = decided.taken;
    take.takenAt = decided.takenAt;
    take.takenVersion = decided.takenVersion;
    take.bank = shared_from_this();
    result.take = std::move(take);
    return result;
}

void switch_bank::applyDecided(std::span<const decided_change> changes, bool made) {
    std::unique_lock<std::mutex> guard(lock_);
    waking woken;
    std::uint64_t taken = 0;
    std::uint64_t givenBack = 0;
    // Every change made moves the version on; the waiters are taken out by the first, and
    // woken with the states it left.
    const auto madeOne = [&](const decided_change& change) {
        if (made && change.at != 0) keptAt_ = change.at;
        waking more = changed(change.at != 0 ? change.at : now());
        if (change.version != 0) version_ = change.version;
        if (woken.wakes.empty() && !more.wakes.empty()) {
            woken = std::move(more);
            captureWoken(woken);
        }
    };
    for (const decided_change& change : changes) {
        --undecided_;
        if (!made && change.kind != change_kind::giveBack) continue;
        if (change.kind == change_kind::decidedTake) {
            deferred_take& decided = *change.decided;
            decided.version = version_;
            decided.changedAt = changedAt_;
            decided.values.assign(values_.begin(), values_.end());
            const std::uint64_t took = takeMomentary(values_, momentary_, decided.taken);
            taken += took;
            if (took != 0) madeOne(change);  // nothing taken: the version stays
            decided.takenVersion = version_;
            continue;
        }
        for (const state_assignment& assignment : change.assignments) {
            if (assignment.position >= values_.size()) continue;
            std::int64_t& state = values_[static_cast<std::size_t>(assignment.position)];
            if (change.kind == change_kind::take && state != 0) ++taken;
            state = assignment.value;
        }
        if (change.kind == change_kind::giveBack) givenBack += change.assignments.size();
        madeOne(change);
    }
    guard.unlock();
    if (taken != 0) metrics::countMomentaryTaken(taken);
    if (givenBack != 0) metrics::countMomentaryGivenBack(givenBack);
    wakeWaiters(woken);
}

void switch_bank::assumeValues(std::span<const std::int64_t> values, std::uint64_t version,
                               std::optional<std::int64_t> changedAt) {
    std::unique_lock<std::mutex> guard(lock_);
    const std::size_t assumed = std::min(values.size(), values_.size());
    std::copy_n(values.begin(), assumed, values_.begin());
    ++changes_;
    for (std::uint64_t& stored : lastStore_) stored = changes_;
    waking woken = changed(changedAt.value_or(now()));
    version_ = version;
    captureWoken(woken);
    guard.unlock();
    wakeWaiters(woken);
}

std::error_code switch_bank::settle(pending_take take, delivery outcome) {
    const std::shared_ptr<switch_bank> bank = std::move(take.bank);
    if (!bank || outcome == delivery::acknowledged) return {};
    return bank->giveBack(take);
}

std::error_code switch_bank::giveBack(const pending_take& take) {
    thread_local std::vector<state_assignment> back;
    back.clear();
    std::unique_lock<std::mutex> guard(lock_);
    for (std::size_t entry = 0; entry < take.values.size(); ++entry) {
        // A taken 0 is nothing to give back, and writing it could undo another take's return.
        if (take.values[entry] == 0) continue;
        // A newer value stands; a store that holds reads knows of stores made elsewhere too.
        if (!holdsReads_ && lastStore_[entry] > take.takenAt) continue;
        back.push_back({static_cast<std::uint64_t>(momentary_[entry]), take.values[entry]});
    }
    if (back.empty()) return {};
    ++changes_;
    state_change change;
    change.kind = change_kind::giveBack;
    change.assignments = back;
    change.at = now();
    change.atKept = change.at == keptAt_;
    change.takenVersion = take.takenVersion;
    store_ticket ticket;
    const std::error_code refused = store_->submit(*this, change, ticket);
    if (!refused && ticket) {
        // Made by its decision however that goes; awaited here, so that the value is back when
        // the settle returns.
        ++undecided_;
        lastUndecided_ = ticket;
        guard.unlock();
        return store_->decideHere(ticket);
    }
    applyGivenBack(guard, back, change.at);
    return refused;
}

void switch_bank::applyGivenBack(std::unique_lock<std::mutex>& guard,
                                 std::span<const state_assignment> back, std::int64_t at) {
    for (const state_assignment& assignment : back)
        values_[static_cast<std::size_t>(assignment.position)] = assignment.value;
    waking woken = changed(at);
    captureWoken(woken);
    guard.unlock();
    metrics::countMomentaryGivenBack(back.size());
    wakeWaiters(woken);
}

std::int64_t switch_bank::copyValues(std::vector<std::int64_t>& into) const {
    std::lock_guard<std::mutex> guard(lock_);
    into.assign(values_.begin(), values_.end());
    return changedAt_;
}

}  // namespace corvane
