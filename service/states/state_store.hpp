// The seam between a switch bank and the store that makes its changes last.
//
// A change (a store, a take, a give-back) goes from the bank to its store under the bank's lock
// and comes back decided: made in memory once the store has made it last, refused with the
// store's error otherwise. A store decides a change at once (submit hands back no ticket: the
// bank makes it there and then, as the memory store always does), or later: submit hands back a
// ticket, and the store hands the change back through switch_bank::applyDecided, in the order
// its bank submitted them, before anyone awaiting the ticket hears of it. The record decides
// after the write of its batch; a store that commits elsewhere decides after its commit.
//
// A read may need the store's say too (admitRead): a ticket to await before it is answered, or
// a refusal. The bank awaits tickets through the store's outcome and whenDecided; requests
// await them from the bank (bank_await.hpp), never from the store.
//
// The store also gives the bank its first values at start-up (restore, through
// switch_bank::assumeValues, which also takes changes the bank did not make, such as another
// instance's, with their version and time), and the mark of the bank's entity tags. Each change
// carries its time (seconds): a store that makes changes last keeps it with them, so that the
// time of a bank's last change survives a restart as its values do.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/states/state_assignment.hpp"

namespace corvane {

class switch_bank;
struct deferred_take;

// A change (or read) the store has not decided yet; what its numbers mean is the store's (the
// record: its shard and the change's place in that shard's queue). Sequence 0: no ticket.
struct store_ticket {
    std::size_t lane = 0;
    std::uint64_t sequence = 0;
    explicit operator bool() const { return sequence != 0; }
};

// What a change does to its bank's values once it is decided.
enum class change_kind : std::uint8_t {
    store,        // a POST's elements: made once decided
    take,         // momentary values set to 0, the values taken known when submitted
    giveBack,     // taken values put back: made however it is decided (losing the value for
                  // sure would be worse than a store behind)
    decidedTake,  // a take behind changes not yet decided: what it takes is decided from the
                  // states those changes leave, when it is applied (deferred_take)
};

// A store's own form of a POST's elements, made before the bank's lock is taken (it depends on
// the path and the elements only), and what they assign. Empty when the store needs none.
struct prepared_store {
    std::string bytes;
    std::vector<state_assignment> assignments;
};

// One change as the bank submits it, under its lock.
struct state_change {
    change_kind kind = change_kind::store;
    prepared_store* prepared = nullptr;             // store: from prepare
    std::span<const std::int64_t> positions;        // take, decidedTake: switches set to 0
    std::span<const state_assignment> assignments;  // giveBack: the values put back
    deferred_take* decided = nullptr;               // decidedTake: filled when applied
    std::int64_t at = 0;  // the change's time, seconds since the epoch: kept with it
    // The store has made a change of this bank at this same time last already, so the time
    // need not be kept again (the record writes it only when it moves on).
    bool atKept = false;
    // giveBack, to a store that holds reads: the version its take was made at (the store
    // decides which values go back, from the stores made since).
    std::uint64_t takenVersion = 0;
};

// One decided change as the store hands it back to its bank (applyDecided).
struct decided_change {
    change_kind kind = change_kind::store;
    std::span<const state_assignment> assignments;  // what it assigns (a decidedTake: nothing)
    deferred_take* decided = nullptr;               // decidedTake: where the bank decides it
    // The version of the states once it is made, when the store numbers versions (0: the
    // bank's version moves on by one).
    std::uint64_t version = 0;
    std::int64_t at = 0;  // the change's time as it was submitted (0: when it is made)
};

class state_store {
public:
    virtual ~state_store() = default;

    // Start-up, once per bank as it is given this store and before serving: the bank's first
    // values and their version, given through bank.assumeValues; nothing leaves it at zeros.
    virtual void restore(switch_bank& bank) = 0;

    // The mark of the bank's entity tags (entity_tag.hpp): the tag is mark and version, so a
    // mark must differ wherever the same version could name other states (a store that numbers
    // versions itself may keep one mark across starts and instances). Asked once per bank.
    virtual std::string_view tagMark() const = 0;

    // Outside the bank's lock: the store's form of a POST's elements into `out`.
    virtual void prepare(std::string_view path,
                         std::span<const std::optional<std::int64_t>> elements,
                         prepared_store& out) = 0;

    // Under the bank's lock, in the order the bank makes its changes: takes the change. An
    // error refuses it (nothing done). Otherwise `ticket` is null when the change is decided at
    // once (the bank makes it itself, now), or the ticket of its decision, which the store
    // hands back through bank.applyDecided.
    virtual std::error_code submit(switch_bank& bank, const state_change& change,
                                   store_ticket& ticket) = 0;

    // Whether the store has a say on reads (admitRead); asked once per bank. False: every read
    // is answered from memory at once, without a call. True also means the states live
    // elsewhere (the bank holds a copy that may be behind): every take that would take a value
    // is a decidedTake, decided from the states the store has when it commits, and a give-back
    // goes to the store unfiltered, with its take's version, for the store to decide.
    virtual bool holdsReads() const = 0;

    // When it holds reads, before each read of the bank, outside its lock: an error refuses the
    // read; a ticket asks the reader to await it, then read (the store having caught up with a
    // point it names, say); null: read now.
    virtual std::error_code admitRead(switch_bank& bank, store_ticket& ticket) = 0;

    // How the ticket's decision went (no error: made), or nothing while it is still open.
    // Any thread may ask.
    virtual std::optional<std::error_code> outcome(store_ticket ticket) = 0;

    // Calls `resume` once, on `loop`'s thread, with the decision of a ticket still open. A
    // store that decides on a thread of its own posts it there.
    virtual void whenDecided(store_ticket ticket, const boost::asio::any_io_executor& loop,
                             std::function<void(std::error_code)> resume) = 0;

    // The decision of a give-back, which its settle (outside any coroutine) wants before it
    // returns: the record writes it on this thread. A store that cannot decide here may return
    // at once; the give-back is then made when decided.
    virtual std::error_code decideHere(store_ticket ticket) = 0;
};

}  // namespace corvane
