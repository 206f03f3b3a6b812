// One hook's switch states and every rule for changing them, behind the one lock that guards them.
#pragma once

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

#include "service/states/rendered_body.hpp"
#include "service/states/state_record.hpp"
#include "service/states/state_waiters.hpp"

namespace corvane {

struct state_record;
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

    // The take's change was refused by the record: nothing was taken, nothing goes back.
    void cancel() { bank.reset(); }

private:
    friend class switch_bank;
    pending_take() = default;
    std::shared_ptr<switch_bank> bank;
    std::uint64_t takenAt = 0;         // the bank's count of changes made, its own included
    std::vector<std::int64_t> values;  // per momentary entry, in list order
};

// How a read is asked for.
enum class read_mode {
    take,  // the body, taking the momentary values it reports
    peek,  // the same body, taking nothing
    head,  // no body and nothing taken: the version only
};

// A take queued while the bank had changes queued before it: the write that records it decides,
// once those are in memory, what it takes (every momentary switch's value, now 0), and keeps
// here what its answer reports.
struct deferred_take {
    std::vector<std::int64_t> values;  // every switch's value when it was decided
    std::vector<std::int64_t> taken;   // per momentary entry, in list order
    std::uint64_t version = 0;         // the version of `values`
    std::uint64_t takenAt = 0;         // the bank's count of changes made, its own included
};

// One queued change of a bank as its write applies it.
struct queued_apply {
    queued_kind kind = queued_kind::store;
    std::span<const state_assignment> assignments;
    deferred_take* decided = nullptr;  // set for a decidedTake
};

// What a read gives: the answer's body (shared, or appended to the caller's string) and the take.
struct bank_read {
    // The body shared by every read until the states change; null when the body was appended to
    // the caller's string because this read took momentary values.
    std::shared_ptr<const rendered_body> shared;
    std::optional<pending_take> take;  // set when a momentary value other than 0 was taken
    std::error_code recordError;       // the take could not be recorded: nothing taken, no body
    std::uint64_t version = 0;         // the version of the states the answer reports
    // The If-None-Match value named this version's tag and the read would take nothing: no
    // body, nothing taken.
    bool notModified = false;
    // readQueued only. The take's change, queued: the answer waits for its write, and on a
    // refusal cancels the take and reports the error instead.
    record_ticket recorded;
    // readQueued only. The bank has changes queued and the record refuses changes for now:
    // nothing was done; ask again once this one is written.
    record_ticket waitFor;
    // readQueued only. The take was queued behind changes not yet written (in `recorded`): once
    // that is written, finishDeferred gives the read.
    std::unique_ptr<deferred_take> deferred;
};

// A store: its error, or with a record, the ticket of its change's write.
struct bank_change {
    std::error_code error;
    record_ticket recorded;  // the store is made in memory once this is written
};

class switch_bank : public std::enable_shared_from_this<switch_bank> {
public:
    // A bank of `switches` zeros for the hook at `path`. Throws std::out_of_range when a
    // momentary index lies outside the switches: the indexes are checked here, once.
    static std::shared_ptr<switch_bank> make(std::string path, std::size_t switches,
                                             std::vector<std::int64_t> momentary);

    std::size_t size() const { return values_.size(); }
    const std::string& path() const { return path_; }

    // Start-up only, before requests are served: where changes are recorded first (null: the
    // states are kept in memory only), and the values for the record to restore into.
    void recordTo(state_record* record) { record_ = record; }
    std::span<std::int64_t> startValues() { return values_; }

    // The states' body. When a momentary switch holds a value, the take of every momentary
    // value (recorded first) and this read's own body appended to `ownBody` are one step;
    // otherwise the shared body, made outside the lock and kept until the states change. A peek
    // always gets the shared body and takes nothing; a head gets no body. When `ifNoneMatch`
    // names the tag of the current version (see entity_tag.hpp) and the read would take nothing,
    // it is answered notModified, in the same step.
    // With a record, a take waits on this thread (flushing here) for its change's write.
    bank_read read(std::string& ownBody, read_mode mode = read_mode::take,
                   std::string_view ifNoneMatch = {});
    // The same without waiting: see bank_read's `recorded`, `waitFor` and `deferred`.
    bank_read readQueued(std::string& ownBody, read_mode mode = read_mode::take,
                         std::string_view ifNoneMatch = {});
    // The read of a deferred take whose change was written: its body appended to `ownBody`, its
    // take, or notModified when it took nothing and `ifNoneMatch` names its version's tag.
    bank_read finishDeferred(const deferred_take& decided, std::string& ownBody,
                             std::string_view ifNoneMatch);

    // Holds `wake` until the next change of the states, which calls it once, outside the lock,
    // on the changing thread; false (and `wake` dropped) when the states are past `version`.
    bool addWaiter(std::uint64_t version, std::function<void()> wake);

    // Stores a POST's elements by position (a position without a value is left alone), recorded
    // first: a change the record refuses is not made, and its error is returned. With a record
    // this waits on this thread for the write.
    std::error_code store(std::span<const std::optional<std::int64_t>> elements);
    // The same without waiting: with a record, the change is queued and made in memory once its
    // write has succeeded, which the ticket tells.
    bank_change storeQueued(std::span<const std::optional<std::int64_t>> elements);

    // Called by the record's flush, in queue order, when the write of queued changes ended
    // (consecutive ones of this bank at once): makes them in memory if `written` (a give-back in
    // any case) and wakes the waiters.
    void applyQueued(std::span<const queued_apply> changes, bool written);

    // The record this bank's changes go to, or null.
    state_record* record() const { return record_; }

    // Ends a take: acknowledged drops it; failed gives each value back unless a store has been
    // made into its switch since the take. A give-back is made even when its recording fails,
    // whose error is returned (losing the value for sure would be worse than a record behind).
    static std::error_code settle(pending_take take, delivery outcome);

    // A copy of the values, for the record's snapshot.
    void copyValues(std::vector<std::int64_t>& into) const;

    switch_bank(std::string path, std::size_t switches, std::vector<std::int64_t> momentary);

private:
    friend class pending_take;
    std::error_code giveBack(const pending_take& take);
    bank_read readOnce(std::string& ownBody, read_mode mode, std::string_view ifNoneMatch);
    void applyGivenBack(std::unique_lock<std::mutex>& guard,
                        std::span<const state_assignment> back);
    // Under the lock, after values_ changed: the new version, and the waiters to wake once the
    // lock is let go.
    std::vector<std::function<void()>> changed();

    const std::string path_;
    const std::vector<std::int64_t> momentary_;  // checked indexes, in list order, repeats kept
    state_record* record_ = nullptr;             // set before serving, read-only afterwards

    mutable std::mutex lock_;
    // Guarded by lock_:
    std::vector<std::int64_t> values_;  // its length never changes
    std::uint64_t version_ = 0;         // bumped by every change of values_
    // Counts the changes as they are made (queued or made at once), so in their record order.
    std::uint64_t changes_ = 0;
    std::vector<std::uint64_t> lastStore_;  // per momentary entry: changes_ of its last store
    std::size_t queued_ = 0;                // changes queued and not yet applied
    record_ticket lastQueued_;              // the last change queued
    // The body of values_ at version_, or null; immutable, so a send may hold it unlocked.
    std::shared_ptr<const rendered_body> body_;
    state_waiters waiters_;  // requests held at version_
};

}  // namespace corvane
