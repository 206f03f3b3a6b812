// The seam between a bank and its store, driven by a store that decides only when the test says:
// a change is made in memory once decided and never when refused, a read can be held or refused
// by the store, and the store gives the bank its first values, versions and tag mark.
#include "service/states/state_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/states/switch_bank.hpp"

namespace {

using corvane::bank_change;
using corvane::bank_read;
using corvane::change_kind;
using corvane::read_mode;
using corvane::store_ticket;
using corvane::switch_bank;
using elements_t = std::vector<std::optional<std::int64_t>>;
using states_t = std::vector<std::int64_t>;

// Holds every change and every read it is asked about until decide() or admit().
class held_store final : public corvane::state_store {
public:
    // Values that restore() hands to the bank; while this is empty the bank keeps its own and
    // firstVersion is ignored. Set both before keepIn(), as the values are expected in the bank
    // straight after it.
    states_t first;
    std::uint64_t firstVersion = 0;
    // Makes admitRead() hand out a ticket from the store's own sequence, which stays undecided
    // until the next decide().
    bool holdReads = false;

    void restore(switch_bank& bank) override {
        if (!first.empty()) bank.assumeValues(first, firstVersion);
    }
    std::string_view tagMark() const override { return "stored"; }
    void prepare(std::string_view, std::span<const std::optional<std::int64_t>> elements,
                 corvane::prepared_store& out) override {
        // Anything left in out from an earlier use is dropped. Elements without a value then
        // produce no assignment, so {nullopt, 5} becomes the single assignment {1, 5} and position
        // 0 stays untouched.
        out.assignments.clear();
        for (std::size_t i = 0; i < elements.size(); ++i)
            if (elements[i]) out.assignments.push_back({i, *elements[i]});
    }
    std::error_code submit(switch_bank& bank, const corvane::state_change& change,
                           store_ticket& ticket) override {
        // The assignments are copied so that decide() can apply them after submit() has returned
        // and the caller's change is gone. The bank and the deferred take are only pointed to, so
        // both must still exist when decide() runs.
        held one{&bank, change.kind, {}, change.decided};
        if (change.kind == change_kind::store) one.assignments = change.prepared->assignments;
        if (change.kind == change_kind::giveBack)
            one.assignments.assign(change.assignments.begin(), change.assignments.end());
        // A take is held as plain assignments of 0: taking position 0 becomes {0, 0}.
        for (const std::int64_t position : change.positions)
            if (change.kind == change_kind::take)
                one.assignments.push_back({static_cast<std::uint64_t>(position), 0});
        changes.push_back(std::move(one));
        // Sequences start at 1, one above the initial lastDecided, so the first ticket falls
        // inside the range that decide() settles.
        ticket = {0, ++handedOut};
        return {};
    }
    bool holdsReads() const override { return holdReads; }
    std::error_code admitRead(switch_bank&, store_ticket& ticket) override {
        // Held reads draw from the same sequence as changes, so one decide() settles both kinds in
        // the order they were asked.
        ticket = holdReads ? store_ticket{1, ++handedOut} : store_ticket{};
        return {};
    }
    // Nothing means still undecided, while an empty error code means decided and made; callers
    // must tell the two apart.
    std::optional<std::error_code> outcome(store_ticket ticket) override {
        const auto found = decided.find(ticket.sequence);
        if (found == decided.end()) return std::nullopt;
        return found->second;
    }
    void whenDecided(store_ticket ticket, const boost::asio::any_io_executor& loop,
                     std::function<void(std::error_code)> resume) override {
        waiting.push_back({ticket.sequence, loop, std::move(resume)});
    }
    // Settles everything held, not just this ticket. The dereference relies on the ticket having
    // come from this store: its sequence is then at most handedOut, so decide() has recorded an
    // outcome for it.
    std::error_code decideHere(store_ticket ticket) override {
        decide({});
        return *outcome(ticket);
    }

    // Decides every held change and read: made when `refusal` is empty.
    void decide(std::error_code refusal) {
        // Taking the list out leaves changes empty, so a later decide() cannot apply the same
        // change twice.
        std::vector<held> now = std::exchange(changes, {});
        for (held& one : now) {
            const corvane::decided_change change{one.kind, one.assignments, one.decided, 0};
            // The bank is told of a refusal too, with false. This comes before any callback is
            // posted, so a resumed await finds the values already in memory.
            one.bank->applyDecided({&change, 1}, !refusal);
        }
        // With one store and one held read handed out since the start, this records sequences 1
        // and 2; the next call begins at 3.
        for (std::uint64_t sequence = lastDecided + 1; sequence <= handedOut; ++sequence)
            decided[sequence] = refusal;
        lastDecided = handedOut;
        for (waiter& one : std::exchange(waiting, {})) {
            // Posting runs the callback on the loop that awaits it instead of inside decide(). The
            // result is copied into the handler, so it does not depend on the map when it runs.
            boost::asio::post(one.loop, [resume = std::move(one.resume),
                                         result = decided[one.sequence]] { resume(result); });
        }
    }

private:
    struct held {
        switch_bank* bank;
        change_kind kind;
        std::vector<corvane::state_assignment> assignments;
        // Passed through from submit() to applyDecided() without being read here.
        corvane::deferred_take* decided;
    };
    struct waiter {
        std::uint64_t sequence;
        boost::asio::any_io_executor loop;
        std::function<void(std::error_code)> resume;
    };
    std::vector<held> changes;
    std::vector<waiter> waiting;
    // Outcomes are kept after their callbacks are posted, so outcome() can still answer for an old
    // ticket.
    std::map<std::uint64_t, std::error_code> decided;
    std::uint64_t handedOut = 0;
    // Sequences above this, up to handedOut, are the undecided ones.
    std::uint64_t lastDecided = 0;
};

states_t valuesOf(const switch_bank& bank) {
    states_t values;
    bank.copyValues(values);
    return values;
}

// Runs the loop until the await has ended, with `decide` called once it is suspended.
template <typename Awaited>
void awaitWith(Awaited awaited, const std::function<void()>& decide) {
    boost::asio::io_context loop;
    bool ended = false;
    // The generic parameter pack lets one handler serve awaitables with and without a result. An
    // exception also counts as an end and is not reported, so callers check results themselves.
    boost::asio::co_spawn(loop, std::move(awaited),
                          [&](std::exception_ptr, auto...) { ended = true; });
    loop.run_one();  // suspended in the store's whenDecided, or ended
    // An await that ended without suspending has no callback waiting, so decide is skipped.
    if (!ended) decide();
    // decide() has only posted the callbacks; this run executes them and carries the coroutine to
    // its end.
    loop.run();
    EXPECT_TRUE(ended);
}

TEST(StateStore, AChangeIsMadeInMemoryOnlyOnceItsStoreHasDecidedIt) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "made");
        held_store store;
        const auto bank = switch_bank::make("h", 2, {});
        bank->keepIn(store);
        const bank_change change = bank->store(elements_t{4, 5});
        ASSERT_TRUE(change.pending);
        // The store has accepted the change but not decided it, so memory must still show the
        // initial zeros.
        EXPECT_EQ(valuesOf(*bank), (states_t{0, 0}));
        const std::error_code refusal = std::make_error_code(std::errc::io_error);
        std::error_code decided;
        // The coroutine uses its captures through the temporary lambda, which lives until this
        // full expression ends. That is long enough because awaitWith() returns only after the
        // loop has run.
        awaitWith(
            [&]() -> boost::asio::awaitable<void> {
                decided = co_await awaitStore(*bank, change);
            }(),
            [&] { store.decide(refused ? refusal : std::error_code{}); });
        EXPECT_EQ(decided, refused ? refusal : std::error_code{});
        EXPECT_EQ(valuesOf(*bank), refused ? (states_t{0, 0}) : (states_t{4, 5}));
    }
}

TEST(StateStore, ATakeBehindAnUndecidedStoreTakesWhatThatStoreLeft) {
    held_store store;
    const auto bank = switch_bank::make("h", 2, {0});
    bank->keepIn(store);
    ASSERT_TRUE(bank->store(elements_t{7, 1}).pending);
    std::string body;
    bank_read got = bank->read(body);
    // Reads are not held in this test, so the read is pending only because of the undecided store
    // before it.
    ASSERT_TRUE(got.pending.ticket);
    awaitWith(awaitRead(*bank, got, body, read_mode::take, {}), [&] { store.decide({}); });
    EXPECT_FALSE(got.pending.ticket);
    EXPECT_EQ(body, "[7,1]\n");
    ASSERT_TRUE(got.take);
    // The body shows 7 as it was before the take, while memory already has 0 there; switch 1 is
    // not momentary and keeps its 1.
    EXPECT_EQ(valuesOf(*bank), (states_t{0, 1}));
    // A failed delivery gives the 7 back through the store, which decides it here.
    EXPECT_FALSE(switch_bank::settle(std::move(*got.take), corvane::delivery::failed));
    EXPECT_EQ(valuesOf(*bank), (states_t{7, 1}));
}

TEST(StateStore, AReadTheStoreHoldsIsAnsweredOnceAdmittedAndRefusedWithItsError) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "admitted");
        held_store store;
        store.first = {3};
        const auto bank = switch_bank::make("h", 1, {});
        store.holdReads = true;
        bank->keepIn(store);
        std::string body;
        bank_read got = bank->read(body, read_mode::peek);
        ASSERT_TRUE(got.pending.ticket);
        // A held read must not expose a body before the store has admitted it.
        EXPECT_EQ(got.shared, nullptr);
        const std::error_code refusal = std::make_error_code(std::errc::timed_out);
        awaitWith(awaitRead(*bank, got, body, read_mode::peek, {}),
                  [&] { store.decide(refused ? refusal : std::error_code{}); });
        EXPECT_FALSE(got.pending.ticket);
        EXPECT_EQ(got.error, refused ? refusal : std::error_code{});
        if (refused) {
            EXPECT_EQ(got.shared, nullptr);
        } else {
            ASSERT_NE(got.shared, nullptr);
            EXPECT_EQ(got.shared->text, "[3]\n");
        }
    }
}

TEST(StateStore, TheStoreGivesFirstValuesVersionsAndTheTagMark) {
    held_store store;
    store.first = {1, 2, 3, 4};  // one more than the bank has: ignored
    store.firstVersion = 40;
    const auto bank = switch_bank::make("h", 3, {0});
    bank->keepIn(store);
    EXPECT_EQ(valuesOf(*bank), (states_t{1, 2, 3}));
    std::string body;
    const bank_read head = bank->read(body, read_mode::head);
    EXPECT_EQ(head.version, 40u);
    // The tag joins the store's mark and the version in hexadecimal: 40 is 0x28.
    EXPECT_EQ(bank->tagOf(40).text(), "\"stored-28\"");
    // A change this bank did not make (another instance's): values and version, waiters woken.
    int woken = 0;
    // The waiter is accepted because the bank is still at version 40.
    ASSERT_TRUE(bank->addWaiter(40, [&woken](const corvane::woken_states&) { ++woken; }));
    // The values are assumed directly, without a submit(), so no decide() is needed before they
    // show and the waiter wakes.
    bank->assumeValues(states_t{9, 8, 7}, 45);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(valuesOf(*bank), (states_t{9, 8, 7}));
    // 45 is 0x2d, so this tag matches only if the bank took over the given version instead of
    // counting on from 40 to 41.
    EXPECT_TRUE(bank->read(body, read_mode::head, std::string_view("\"stored-2d\"")).notModified);
}

}  // namespace
