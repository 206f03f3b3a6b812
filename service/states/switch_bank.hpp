// One hook's switch states and every rule for changing them, behind the one lock that guards them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/states/entity_tag.hpp"
#include "service/states/rendered_body.hpp"
#include "service/states/state_store.hpp"
#include "service/states/state_waiters.hpp"

namespace corvane {

class switch_bank;

// How the delivery of an answer that carried taken values ended.
enum class delivery {
    acknowledged,  // the peer acknowledged every byte of it: the values are gone for good
    failed,        // the connection failed first: the values go back
};

// Momentary values a read took out of its bank, held until the delivery of the answer that
// carries them has ended. Move-only; one left unsettled gives its values back when destroyed.
class pending_take {
public:
    pending_take(pending_take&& other) noexcept = default;
    pending_take& operator=(pending_take&& other) noexcept;
    pending_take(const pending_take&) = delete;
    pending_take& operator=(const pending_take&) = delete;
    ~pending_take();

    // The take's change was refused by the store: nothing was taken, nothing goes back.
    void cancel() { bank.reset(); }

private:
    friend class switch_bank;
    pending_take() = default;
    std::shared_ptr<switch_bank> bank;
    std::uint64_t takenAt = 0;         // the bank's count of changes made, its own included
    std::uint64_t takenVersion = 0;    // the version the take was made at (a deferred take)
    std::vector<std::int64_t> values;  // per momentary entry, in list order
};

// How a read is asked for.
enum class read_mode {
    take,  // the body, taking the momentary values it reports
    peek,  // the same body, taking nothing
    head,  // no body and nothing taken: the version only
};

// A take submitted while the bank had changes undecided before it: its decision decides, once
// those are made, what it takes (every momentary switch's value, now 0), and keeps here what
// its answer reports.
struct deferred_take {
    std::vector<std::int64_t> values;  // every switch's value when it was decided
    std::vector<std::int64_t> taken;   // per momentary entry, in list order
    std::uint64_t version = 0;         // the version of `values`
    std::int64_t changedAt = 0;        // the time of `values`
    std::uint64_t takenAt = 0;         // the bank's count of changes made, its own included
    std::uint64_t takenVersion = 0;    // the version once the take was made
};

// What makes a read conditional: the If-None-Match value, or without one the If-Modified-Since
// time (seconds since the epoch). A read that would take a value is never answered unchanged.
struct read_condition {
    std::string_view ifNoneMatch;               // empty: no tag condition
    std::optional<std::int64_t> modifiedSince;  // asked only without ifNoneMatch
    read_condition() = default;
    // A tag condition alone, as most callers have it.
    read_condition(std::string_view tags) : ifNoneMatch(tags) {}
    read_condition(std::string_view tags, std::optional<std::int64_t> since)
        : ifNoneMatch(tags), modifiedSince(since) {}
};

// What a read waits for when it came back pending; see awaitRead (bank_await.hpp).
struct pending_read {
    enum class then : std::uint8_t {
        answer,     // the take's decision: made, the read stands; refused, nothing was taken
        readAgain,  // the store asked to wait: once decided, whatever the outcome, read again
        admitted,   // the store's say on the read: made, read; refused, the read is refused
    };
    store_ticket ticket;  // null: the read is decided
    then next = then::answer;
    std::size_t bodyStart = 0;                // where the read's own body began
    std::unique_ptr<deferred_take> deferred;  // a take decided by its own decision
};

// What a read gives: the answer's body (shared, or appended to the caller's string) and the take.
struct bank_read {
    // The body shared by every read until the states change; null when the body was appended to
    // the caller's string because this read took momentary values.
    std::shared_ptr<const rendered_body> shared;
    std::optional<pending_take> take;  // set when a momentary value other than 0 was taken
    std::error_code error;             // the store refused: nothing taken, no body
    std::uint64_t version = 0;         // the version of the states the answer reports
    std::int64_t changedAt = 0;        // their time: of the change that made that version
    // The condition found the states unchanged (If-None-Match named this version's tag, or the
    // states are no newer than If-Modified-Since) and the read would take nothing: no body,
    // nothing taken.
    bool notModified = false;
    pending_read pending;  // its ticket set: not answered yet, awaitRead answers it
};

// A store: refused with its error, or decided (made in memory) unless `pending` is set, when
// it is made once that ticket is decided (awaitStore).
struct bank_change {
    std::error_code error;
    store_ticket pending;
};

class switch_bank : public std::enable_shared_from_this<switch_bank> {
public:
    // A bank of `switches` zeros for the hook at `path`, in the memory store. Throws
    // std::out_of_range when a momentary index lies outside the switches: the indexes are
    // checked here, once.
    static std::shared_ptr<switch_bank> make(std::string path, std::size_t switches,
                                             std::vector<std::int64_t> momentary);

    std::size_t size() const { return values_.size(); }
    const std::string& path() const { return path_; }
    // The momentary switches' indexes, in list order, repeats kept.
    std::span<const std::int64_t> momentary() const { return momentary_; }

    // Start-up only, before requests are served: the store that makes this bank's changes last
    // from now on, which gives the bank its first values here (restore). It must outlive the
    // bank's requests.
    void keepIn(state_store& store);

    // The states' body. When a momentary switch holds a value, the take of every momentary
    // value and this read's own body appended to `ownBody` are one step; otherwise the shared
    // body, made outside the lock and kept until the states change. A peek always gets the
    // shared body and takes nothing; a head gets no body. When the condition finds the states
    // unchanged (its If-None-Match names the tag of the current version (tagOf), or without one
    // the last change is no later than its If-Modified-Since) and the read would take nothing,
    // it is answered notModified, in the same step. A read the store has not decided comes
    // back with `pending` set: awaitRead answers it.
    bank_read read(std::string& ownBody, read_mode mode = read_mode::take,
                   const read_condition& condition = {});

    // Stores a POST's elements by position (a position without a value is left alone), made
    // once the store has made it last: a change the store refuses is not made, and its error
    // is returned; one it decides later is pending (awaitStore).
    bank_change store(std::span<const std::optional<std::int64_t>> elements);

    // The entity tag of the answer at this version.
    entity_tag tagOf(std::uint64_t version) const { return makeEntityTag(mark_, version); }

    // Holds `wake` until the next change of the states, which calls it once, outside the lock,
    // on the changing thread, with the states that change left; false (and `wake` dropped)
    // when the states are past `version`.
    bool addWaiter(std::uint64_t version, state_wake wake);

    // Ends a take: acknowledged drops it; failed gives each value back unless a store has been
    // made into its switch since the take. A give-back is made even when its store refuses it,
    // whose error is returned (losing the value for sure would be worse than a store behind).
    static std::error_code settle(pending_take take, delivery outcome);

    // For the store. Called in the order of submission when it has decided changes that it
    // handed out tickets for (consecutive ones of this bank at once): makes them in memory if
    // `made` (a give-back in any case) and wakes the waiters.
    void applyDecided(std::span<const decided_change> changes, bool made);
    // For the store: sets the values (positions past the bank's switches ignored), the version
    // and the time of their last change (none known: now), as the store has them: the first
    // values at start-up, or a change this bank did not make. Counts as a store into every
    // switch, and wakes the waiters.
    void assumeValues(std::span<const std::int64_t> values, std::uint64_t version,
                      std::optional<std::int64_t> changedAt = std::nullopt);

    // A copy of the values, for a store's snapshot; returns the time of their last change.
    std::int64_t copyValues(std::vector<std::int64_t>& into) const;

    switch_bank(std::string path, std::size_t switches, std::vector<std::int64_t> momentary);

private:
    friend class pending_take;
    friend boost::asio::awaitable<void> awaitRead(switch_bank& bank, bank_read& got,
                                                  std::string& ownBody, read_mode mode,
                                                  read_condition condition);
    friend boost::asio::awaitable<std::error_code> awaitStore(switch_bank& bank,
                                                              bank_change change);
    std::error_code giveBack(const pending_take& take);
    bank_read readAdmitted(std::string& ownBody, read_mode mode, const read_condition& condition);
    // The read of a deferred take once decided: its body appended to `ownBody`, its take, or
    // notModified when it took nothing and the condition finds its states unchanged.
    bank_read readDecided(const deferred_take& decided, std::string& ownBody,
                          const read_condition& condition);
    // Whether the condition finds the states of this version and time unchanged.
    bool unchanged(const read_condition& condition, std::uint64_t version,
                   std::int64_t changedAt) const;
    void applyGivenBack(std::unique_lock<std::mutex>& guard, std::span<const state_assignment> back,
                        std::int64_t at);
    // Under the lock, after values_ changed: the new version, the change's time, and the
    // waiters to wake once the lock is let go, with the states as this change left them
    // (copied by captureWoken once the version is final).
    waking changed(std::int64_t at);
    void captureWoken(waking& woken) const;

    const std::string path_;
    const std::vector<std::int64_t> momentary_;  // checked indexes, in list order, repeats kept
    state_store* store_;                         // set before serving, read-only afterwards
    std::string_view mark_;                      // the store's tag mark
    bool holdsReads_;                            // whether the store has a say on reads

    mutable std::mutex lock_;
    // Guarded by lock_:
    std::vector<std::int64_t> values_;  // its length never changes
    std::uint64_t version_ = 0;         // moved on by every change of values_
    std::int64_t changedAt_ = 0;        // the time of the last change, or the bank's start
    std::int64_t keptAt_ = 0;           // the time of the last change its store decided made
    // Counts the changes as they are submitted, so in their order at the store.
    std::uint64_t changes_ = 0;
    std::vector<std::uint64_t> lastStore_;  // per momentary entry: changes_ of its last store
    std::size_t undecided_ = 0;             // changes submitted and not yet decided
    store_ticket lastUndecided_;            // the last change submitted with a ticket
    // The body of values_ at version_, or null; immutable, so a send may hold it unlocked.
    std::shared_ptr<const rendered_body> body_;
    state_waiters waiters_;  // requests held at version_
};

// Outside the lock: hands each waiter a change took out the states it left, their body rendered
// here once for all of them.
void wakeWaiters(waking& woken);

// Answers a read that came back pending, once its store has decided (reading again when the
// store asked for that), without blocking the loop: `got` becomes what an answered read gives,
// its own body appended to `ownBody` as `read` would have. Decided already: returns at once.
boost::asio::awaitable<void> awaitRead(switch_bank& bank, bank_read& got, std::string& ownBody,
                                       read_mode mode, read_condition condition);

// The decision of a store: its error (none: made in memory), awaited without blocking the loop
// when it is pending.
boost::asio::awaitable<std::error_code> awaitStore(switch_bank& bank, bank_change change);

}  // namespace corvane
