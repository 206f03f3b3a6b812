// The record as a store behind the banks' seam: its opening and closing, and how its group
// commit decides the banks' changes.
#include "service/states/record/state_record.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "service/states/entity_tag.hpp"
#include "service/states/record/compaction.hpp"
#include "service/states/record/group_commit.hpp"
#include "service/states/record/record_internals.hpp"
#include "service/states/record/record_sync.hpp"
#include "service/states/record/record_wait.hpp"
#include "service/states/record/restore.hpp"
#include "service/states/switch_bank.hpp"

namespace corvane {

namespace {

// Also caps an explicit `logShards`, since each shard adds a log and a syncer thread.
constexpr std::size_t mostShards = 16;

}  // namespace

// Stops the compactor first, then the syncers, so that the last flush and sync run with none of
// the record's own threads left. The `joinable` tests let it close a record whose threads were
// never started.
void state_record_closer::operator()(state_record* record) const {
    // Frees the record only on return, after the threads that hold references to it are joined.
    std::unique_ptr<state_record> owned(record);
    if (owned->compactor.joinable()) {
        {
            std::lock_guard<std::mutex> stop(owned->stopLock);
            owned->stopping = true;
        }
        owned->stopSignal.notify_all();
        owned->compactor.join();
    }
    for (std::size_t i = 0; i < owned->shardCount; ++i) {
        shard_syncer& syncer = owned->syncers[i];
        if (!syncer.thread.joinable()) continue;
        {
            // Set under the lock `runSyncer` tests it with; otherwise the notify could fall
            // between its test and its sleep and be lost.
            std::lock_guard<std::mutex> wake(syncer.wakeLock);
            syncer.stopping = true;
        }
        syncer.wake.notify_one();
        syncer.thread.join();
    }
    // What is still queued is written (its answers have not gone out: their loops stopped).
    for (std::size_t i = 0; i < owned->shardCount; ++i) flushQueued(*owned, i);
    // No syncer is left to do this; shards not marked dirty are skipped.
    syncShards(*owned);
}

state_record_opened openStateRecord(const std::string& directory,
                                    std::span<const std::shared_ptr<switch_bank>> hooks,
                                    const state_record_options& options) {
    state_record_opened opened;
    state_record_handle record(std::make_unique<state_record>().release());
    record->directory = directory;
    record->options = options;
    // `hardware_concurrency` may return 0 when the count is unknown.
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    // With `logShards` 0, 8 processors give 8 shards; with `logShards` 64, the count is 16.
    record->shardCount =
        std::clamp<std::size_t>(options.logShards != 0 ? options.logShards : cpus, 1, mostShards);
    record->shards = std::make_unique<state_shard[]>(record->shardCount);
    record->syncers = std::make_unique<shard_syncer[]>(record->shardCount);
    // Each hook starts with a zero per switch, so a position the record never mentions is restored
    // as 0.
    record->hooks.reserve(hooks.size());
    for (const auto& hook : hooks)
        record->hooks.push_back({hook->path(), hook, std::vector<std::int64_t>(hook->size(), 0)});
    if (std::string failure = restoreRecord(*record); !failure.empty()) {
        opened.failure = std::move(failure);
        return opened;
    }
    // Not a failure: the record was read but this run's logs did not fit, so it opens and refuses
    // changes until a compaction makes room.
    opened.unrecordable = record->unrecordable;
    // The threads refer to the heap object, which stays in place when the handle is moved out
    // below.
    state_record& started = *record;
    // Before the compactor starts: its first snapshot copies the banks.
    for (const auto& hook : hooks) hook->keepIn(started);
    for (std::size_t i = 0; i < started.shardCount; ++i) {
        started.syncers[i].thread = std::thread([&started, i] { runSyncer(started, i); });
    }
    record->compactor = std::thread([&started] { runCompactor(started); });
    opened.record = std::move(record);
    return opened;
}

// The search resumes after the last bank found, so banks asked for in hook order match at the
// first try. With three hooks and `nextRestored` 2, asking for hook 0 tries 2, then 0, and leaves
// 1.
void state_record::restore(switch_bank& bank) {
    for (std::size_t tried = 0; tried < hooks.size(); ++tried) {
        tracked_hook& hook = hooks[nextRestored];
        nextRestored = (nextRestored + 1) % hooks.size();
        if (hook.states.get() != &bank) continue;
        bank.assumeValues(hook.restored, 0, hook.restoredAt);
        // Swapping with an empty vector releases the memory, which `clear` would keep.
        std::vector<std::int64_t>().swap(hook.restored);
        return;
    }
}

std::string_view state_record::tagMark() const {
    return processStartMark();
}

void state_record::prepare(std::string_view path,
                           std::span<const std::optional<std::int64_t>> elements,
                           prepared_store& out) {
    prepareStore(path, elements, out);
}

// `prepared` must be set for a store, as it is dereferenced here.
std::error_code state_record::submit(switch_bank& bank, const state_change& change,
                                     store_ticket& ticket) {
    const change_time at{change.at, change.atKept};
    switch (change.kind) {
        case change_kind::store:
            return queueEncodedStore(*this, bank, *change.prepared, at, ticket);
        case change_kind::take:
            return queueZeroing(*this, bank, change.positions, change_kind::take, at, ticket,
                                nullptr);
        case change_kind::decidedTake:
            return queueZeroing(*this, bank, change.positions, change_kind::decidedTake, at, ticket,
                                change.decided);
        case change_kind::giveBack:
            return queueAssigned(*this, bank, change.assignments, at, ticket);
    }
    ticket = {};
    return {};
}

// What is in memory was written: a read needs no say of the record.
bool state_record::holdsReads() const {
    return false;
}

std::error_code state_record::admitRead(switch_bank&, store_ticket& ticket) {
    ticket = {};
    return {};
}

// Empty while the change is still undecided.
std::optional<std::error_code> state_record::outcome(store_ticket ticket) {
    return recordedOutcome(*this, ticket);
}

// Call it on the loop's own thread: the waiter is kept per thread, and the flush posted to `loop`
// looks for it there.
void state_record::whenDecided(store_ticket ticket, const boost::asio::any_io_executor& loop,
                               std::function<void(std::error_code)> resume) {
    whenWritten(*this, ticket, loop, std::move(resume));
}

std::error_code state_record::decideHere(store_ticket ticket) {
    return recordNow(*this, ticket);
}

// `brokenError` holds the errno that stopped appends, from a failed sync or from logs that could
// not be made.
bool stateRecordAccepts(const state_record& record) {
    return record.brokenError.load(std::memory_order_acquire) == 0;
}

}  // namespace corvane
