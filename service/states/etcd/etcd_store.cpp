// The seam's calls turned into the etcd store's changes and barriers, and its decisions back
// into the banks.
#include "service/states/etcd/etcd_store.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "service/states/etcd/etcd_states.hpp"
#include "service/states/loop_inbox.hpp"
#include "service/states/state_store.hpp"
#include "service/states/store_errors.hpp"

namespace corvane {

namespace {

// Both lanes draw on one sequence counter and one ticket map, so a ticket is looked up by its
// sequence alone and the lane plays no part in finding it.
constexpr std::size_t changeLane = 0;
constexpr std::size_t barrierLane = 1;
// A decided ticket's outcome is kept this long for anyone still to ask.
constexpr std::chrono::seconds outcomeKept{60};

}  // namespace

// Bridges two sides: requests call the seam and get a ticket at once, while the store's thread
// later reports a decision or a barrier's end under the same number. A change is remembered in
// changes_ until its decision, is then applied to its bank, and only after that is its ticket
// resolved; a barrier goes straight to resolve(). Banks and hooks share one index, fixed at
// construction.
class etcd_store final : public state_store {
public:
    etcd_store(etcd_settings settings, std::span<const std::shared_ptr<switch_bank>> banks)
        : banks_(banks.begin(), banks.end()), states_(std::move(settings), specs(banks)) {
        // Position i here must match position i in specs(), since events name a hook by index
        // while the seam names a bank by address.
        for (std::size_t i = 0; i < banks_.size(); ++i) indexOf_.emplace(banks_[i].get(), i);
    }

    ~etcd_store() override = default;

    // The order matters: restore() hands out what load() fetched, and from run() on the store's
    // thread writes into the banks. The callbacks capture this, so the store must stay at one
    // address.
    void open() {
        states_.load();
        for (const auto& bank : banks_) bank->keepIn(*this);
        states_.run({[this](std::size_t hook, const hook_value& value, std::int64_t revision) {
                         banks_[hook]->assumeValues(value.values,
                                                    static_cast<std::uint64_t>(revision));
                     },
                     [this](std::size_t hook, const etcd_decision& decision) {
                         applyDecision(hook, decision);
                     },
                     [this](std::uint64_t id, std::error_code error) { resolve(id, error); }});
    }

    bool healthy() const { return states_.healthy(); }

    static std::vector<etcd_hook_spec> specs(std::span<const std::shared_ptr<switch_bank>> banks) {
        std::vector<etcd_hook_spec> hooks;
        for (const auto& bank : banks) {
            hooks.push_back(
                {bank->path(), bank->size(), {bank->momentary().begin(), bank->momentary().end()}});
        }
        return hooks;
    }

    // --- the seam ---

    void restore(switch_bank& bank) override {
        // at() throws std::out_of_range for a bank that was not given to the constructor.
        const std::size_t hook = indexOf_.at(&bank);
        bank.assumeValues(states_.loadedValue(hook).values,
                          static_cast<std::uint64_t>(states_.loadedRevision(hook)));
    }

    std::string_view tagMark() const override { return states_.clusterMark(); }

    // Keeps just the elements that are present, with their positions: {5, none, 0} becomes (0, 5)
    // and (2, 0), so a zero is stored while a missing element leaves its entry alone.
    void prepare(std::string_view, std::span<const std::optional<std::int64_t>> elements,
                 prepared_store& out) override {
        out.bytes.clear();
        out.assignments.clear();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (elements[i]) out.assignments.push_back({i, *elements[i]});
        }
    }

    // Returns once the change is queued; an empty error here means accepted, not committed. The
    // result comes through the ticket.
    std::error_code submit(switch_bank& bank, const state_change& change,
                           store_ticket& ticket) override {
        etcd_change asked;
        switch (change.kind) {
            case change_kind::store:
                asked.kind = etcd_change_kind::store;
                // Copied, because the change is queued for another thread and must not depend on
                // the caller's buffers.
                asked.assignments = change.prepared->assignments;
                break;
            case change_kind::decidedTake:
                asked.kind = etcd_change_kind::take;
                break;
            case change_kind::giveBack:
                asked.kind = etcd_change_kind::giveBack;
                asked.assignments.assign(change.assignments.begin(), change.assignments.end());
                // A bank's version is the etcd revision under another type; applyDecision() casts
                // the other way.
                asked.takenRevision = static_cast<std::int64_t>(change.takenVersion);
                break;
            case change_kind::take:
                // A bank whose store holds reads takes only through decidedTake.
                return store_errc::refused;
        }
        ticket = open(changeLane);
        asked.ticket = ticket.sequence;
        {
            // Recorded before the change is handed over: the store's thread may decide it before
            // states_.submit() returns, and applyDecision() drops a ticket it cannot find here.
            std::lock_guard guard(lock_);
            changes_.emplace(ticket.sequence, pending_change{change.kind, change.decided, change.at});
        }
        states_.submit(indexOf_.at(&bank), std::move(asked));
        return {};
    }

    bool holdsReads() const override { return true; }

    // The bank is not needed, as one barrier covers every hook. The read may go ahead once the
    // ticket resolves without an error.
    std::error_code admitRead(switch_bank&, store_ticket& ticket) override {
        ticket = open(barrierLane);
        states_.barrier(ticket.sequence);
        return {};
    }

    // An empty optional means still undecided; one holding a clear error code means decided
    // without failure.
    std::optional<std::error_code> outcome(store_ticket ticket) override {
        std::lock_guard guard(lock_);
        const auto found = tickets_.find(ticket.sequence);
        // Asked after it was let go: decided long ago.
        if (found == tickets_.end()) return std::error_code{};
        return found->second.outcome;
    }

    // Called on the loop's thread, which may post to its own loop; the store's thread hands the
    // decision over through the loop's inbox (the loops take no locks of their own).
    void whenDecided(store_ticket ticket, const boost::asio::any_io_executor& loop,
                     std::function<void(std::error_code)> resume) override {
        // The check for an outcome and the adding of a waiter happen under one lock, the same one
        // resolve() holds while it sets the outcome and takes the waiters, so no decision can slip
        // in between unheard.
        std::unique_lock guard(lock_);
        const auto found = tickets_.find(ticket.sequence);
        if (found == tickets_.end() || found->second.outcome) {
            const std::error_code decided =
                found == tickets_.end() ? std::error_code{} : *found->second.outcome;
            guard.unlock();
            // Posted rather than called, so that resume never runs inside the caller's own stack.
            boost::asio::post(loop, [resume = std::move(resume), decided] { resume(decided); });
            return;
        }
        found->second.waiting.push_back({&localInbox(loop), std::move(resume)});
    }

    // A give-back is made when etcd commits it; the settle does not wait.
    std::error_code decideHere(store_ticket) override { return {}; }

private:
    struct waiter {
        // Not owned; an inbox lives as long as the process, so the pointer stays good however late
        // the decision comes.
        loop_inbox* inbox;
        std::function<void(std::error_code)> resume;
    };
    struct ticket_state {
        std::optional<std::error_code> outcome;
        std::vector<waiter> waiting;
    };
    struct pending_change {
        change_kind kind;
        // Not owned: it is handed back to the bank with the decision, so it must stay valid until
        // then.
        deferred_take* decided;
        std::int64_t at;  // its time as submitted
    };

    store_ticket open(std::size_t lane) {
        // Numbers start at 1, which leaves 0 for the store's own changes.
        const std::uint64_t sequence = ++nextTicket_;
        std::lock_guard guard(lock_);
        tickets_.emplace(sequence, ticket_state{});
        return {lane, sequence};
    }

    void resolve(std::uint64_t sequence, std::error_code error) {
        std::vector<waiter> waiting;
        {
            std::lock_guard guard(lock_);
            const auto found = tickets_.find(sequence);
            if (found == tickets_.end()) return;
            found->second.outcome = error;
            waiting = std::move(found->second.waiting);
            const auto now = std::chrono::steady_clock::now();
            decided_.push_back({sequence, now});
            // The queue is in order of decision, so the oldest is in front. With tickets decided
            // at 0 s and 30 s, a call at 61 s drops the first and keeps the second. Pruning
            // happens only here, so outcomes stay longer while nothing is being decided.
            while (!decided_.empty() && now - decided_.front().second > outcomeKept) {
                tickets_.erase(decided_.front().first);
                decided_.pop_front();
            }
        }
        // Sent after the lock is released, working on the list moved out above, so handing over
        // never holds up other tickets.
        for (waiter& each : waiting) {
            sendToLoop(*each.inbox, [resume = std::move(each.resume), error] { resume(error); });
        }
    }

    // On the store's thread: the bank makes the change (or not), then its waiters hear of it.
    void applyDecision(std::size_t hook, const etcd_decision& decision) {
        pending_change asked{};
        {
            std::lock_guard guard(lock_);
            auto found = changes_.find(decision.ticket);
            // The store's own changes carry ticket 0, which is never registered, so they end here
            // without touching the bank.
            if (found == changes_.end()) return;
            asked = found->second;
            changes_.erase(found);
        }
        decided_change made;
        made.kind = asked.kind;
        made.decided = asked.decided;
        made.version = static_cast<std::uint64_t>(decision.revision);
        made.at = asked.at;
        // A take's values are the bank's to take (its copy is etcd's states before the take);
        // a refused give-back puts nothing back.
        if (asked.kind != change_kind::decidedTake) made.assignments = decision.assignments;
        banks_[hook]->applyDecided({&made, 1}, !decision.error);
        // Last, so that a resumed request finds the bank already changed.
        resolve(decision.ticket, decision.error);
    }

    std::vector<std::shared_ptr<switch_bank>> banks_;
    std::unordered_map<const switch_bank*, std::size_t> indexOf_;
    etcd_states states_;
    std::atomic<std::uint64_t> nextTicket_{0};
    // Guards tickets_, changes_ and decided_; nextTicket_ is atomic because it is raised outside
    // the lock.
    std::mutex lock_;
    std::unordered_map<std::uint64_t, ticket_state> tickets_;
    std::unordered_map<std::uint64_t, pending_change> changes_;
    std::deque<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> decided_;
};

// Defaulted here, where etcd_store is complete: the header only declares it, and unique_ptr needs
// the full type to delete it.
etcd_store_handle::etcd_store_handle() = default;
etcd_store_handle::etcd_store_handle(etcd_store_handle&&) noexcept = default;
etcd_store_handle& etcd_store_handle::operator=(etcd_store_handle&&) noexcept = default;
etcd_store_handle::~etcd_store_handle() = default;

bool etcd_store_handle::healthy() const {
    // An empty or moved-from handle counts as not healthy.
    return store && store->healthy();
}

etcd_store_handle openEtcdStates(etcd_settings settings,
                                 std::span<const std::shared_ptr<switch_bank>> banks) {
    // Checked from the specs alone, before a store is built or etcd is waited for.
    if (const std::string problem = etcd_states::sizeProblem(etcd_store::specs(banks));
        !problem.empty()) {
        fatal("%s", problem);
    }
    etcd_store_handle handle;
    // On the heap, so moving the handle leaves the store at the address its callbacks captured.
    handle.store = std::make_unique<etcd_store>(std::move(settings), banks);
    handle.store->open();
    return handle;
}

}  // namespace corvane
