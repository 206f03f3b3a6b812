// The local copy of every hook's states in etcd, its barriers and its batched commits.
#include "service/states/etcd/etcd_states.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "service/states/etcd/etcd_watch.hpp"
#include "service/states/store_errors.hpp"

namespace corvane {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// etcd's default --max-request-bytes; a hook's put and its transaction's framing must fit.
constexpr std::size_t etcdRequestLimit = 1572864;
// Room left beside one hook's value and path for the rest of its request. sizeProblem() adds it
// before comparing with the limit.
constexpr std::size_t requestFraming = 4096;
// One batch: at most this many hooks (etcd took 127 operations in one transaction level here,
// refused 128) and about this many bytes of values, so that several large hooks go in turns.
constexpr std::size_t hooksPerBatch = 126;
// Counted on encoded values alone, keys left out. A single value above this still goes, in a batch
// of its own, since kick() tests the sum only once the batch has a hook.
constexpr std::size_t batchBytes = 1024 * 1024;
// A watch that says nothing for this long, though asked for its progress, is given up.
constexpr clock::duration watchSilence = 3s;
// Keys per page, at start-up and when hooks are read again after a compaction.
constexpr std::int64_t reloadPage = 1000;

// The end of the key range of every key that starts with `prefix`.
std::string rangeEnd(std::string prefix) {
    // Raises the last byte that can be raised and drops the 0xff bytes behind it. "corvane/hooks/"
    // gives "corvane/hooks0", as '0' follows '/' in ASCII, so the range covers exactly the keys
    // with that prefix.
    while (!prefix.empty()) {
        // Through unsigned char, as a plain char may be signed: 0xff would then read as -1 and
        // pass the test below.
        auto last = static_cast<unsigned char>(prefix.back());
        if (last < 0xff) {
            prefix.back() = static_cast<char>(last + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    // etcd reads a range end of one zero byte as "no upper end".
    return std::string(1, '\0');  // every key
}

std::string hex16(std::uint64_t number) {
    // Sixteen digits and the closing zero. 255 gives "00000000000000ff".
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(number));
    return text;
}

std::string endpointsText(const etcd_client_options& options) {
    std::string text;
    for (const etcd_endpoint& endpoint : options.endpoints) {
        if (!text.empty()) text += ',';
        text += (endpoint.tls ? "https://" : "http://") + endpoint.target;
    }
    return text;
}

}  // namespace

// Once run() has started the thread, the hooks, the batch, the barriers and the watch's positions
// are changed on it alone: client callbacks, submit() and barrier() post to `io` instead of
// touching them. That is why there is no mutex here; what stop() and healthy() read from other
// threads is atomic.
struct etcd_states::impl {
    // A change in the transaction of the current batch, or still to be resolved after it.
    struct flight {
        // Kept whole, ticket included, so that failFlight() can queue it again after a lost
        // compare.
        etcd_change change;
        // Set once in enqueue() and carried through the retries, so losing a compare does not buy
        // more time.
        clock::time_point deadline;
        hook_value after;  // the hook's states once it is committed
        // The exact value put in etcd. It is encoded with `writer` and a rising count, so finding
        // the same bytes in etcd is taken as proof that this very change committed.
        std::string bytes;
        std::vector<state_assignment> back;  // giveBack: what it puts back
        // Parallel to the hook's momentary entries; 0 where there was nothing to take.
        std::vector<std::int64_t> taken;     // take: per momentary entry
        // A call carrying it failed without an answer: it may have committed, which the hook's
        // first change after `base` in the watch tells.
        bool inDoubt = false;
        // Its ticket was answered with a refusal at its deadline; it is still resolved, and a
        // take found committed then gives its values back.
        bool detached = false;
        // The watch told another writer's change after `base` first: this change did not commit
        // before it, and its compare fails from then on.
        bool overtaken = false;
    };
    // Holds the change as asked, not its result: prepare() works that out just before sending,
    // from the newest states known then.
    struct queued {
        etcd_change change;
        clock::time_point deadline;
    };
    // One hook's local copy and its changes. At most one change is in flight; the others wait in
    // `queue`, since each must be computed from the outcome of the one before. `value` and
    // `revision` must move together, because the compare on `revision` is what vouches for a put
    // computed from `value`.
    struct hook_entry {
        etcd_hook_spec spec;
        std::string key;
        hook_value value;
        std::int64_t revision = 0;  // of `value`; 0: never written
        std::deque<queued> queue;
        std::optional<flight> inFlight;
        // Another writer's value seen while this hook's own change was in flight: applied once
        // that change is resolved, as it may be the older of the two.
        std::optional<mvccpb::KeyValue> heldBack;
        // Keeps the hook from being listed twice. It must be cleared whenever the hook is taken
        // off the list, or markReady() would never list it again.
        bool ready = false;  // listed in readyHooks
    };
    struct barrier_wait {
        std::uint64_t id;
        clock::time_point deadline;
    };
    // Barriers answered by one read. `revision` is the one that read was answered at, which the
    // local copy has to reach before they are done.
    struct barrier_group {
        std::vector<barrier_wait> waits;
        std::int64_t revision = 0;
    };

    // Declared ahead of hooksPrefix, hooksEnd and client: members are initialised in the order of
    // their declaration, and these are built from it or from one another.
    etcd_settings settings;
    std::string hooksPrefix;
    std::string hooksEnd;
    etcd_client client;
    std::vector<hook_entry> hooks;
    std::unordered_map<std::string, std::size_t> hookOfKey;
    etcd_states_events events;
    std::string clusterMark;
    // Drawn at random for each instance, so that two writers putting equal states still put
    // different bytes.
    std::uint64_t writer = 0;
    // Counts encodings, not commits: a change prepared again gets a new number, so numbers may be
    // skipped.
    std::uint64_t written = 0;

    boost::asio::io_context io;
    // Keeps io.run() from returning while no handler is pending; stop() releases it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    boost::asio::steady_timer sweepTimer{io};
    boost::asio::steady_timer txnRetry{io};
    boost::asio::steady_timer barrierRetry{io};
    boost::asio::steady_timer watchRetry{io};
    std::thread thread;
    std::atomic<int> callsOut{0};  // calls whose callback is still to come
    // Set and read on the io thread alone, so it needs no atomic.
    bool stopping = false;

    // The batch's transaction while it is sent and until it is answered.
    struct batch {
        // In the order of the request's operations: the answer's i-th response belongs to the i-th
        // hook here.
        std::vector<std::size_t> hooks;
        // Kept until the answer, so that a retry sends the same bytes and the same compares.
        etcdserverpb::TxnRequest request;
        int attempts = 0;
    };
    // Also set during the pause before a retry. While it is set, kick() starts no other batch.
    std::optional<batch> txn;
    std::deque<std::size_t> readyHooks;

    // Barriers whose read has not been sent yet.
    std::vector<barrier_wait> barrierWaiting;
    bool barrierOut = false;
    // Barriers whose read was answered but which a held-back value still keeps from being done.
    std::vector<barrier_group> barrierHolding;
    std::int64_t synced = 0;  // every change up to it is in the local copy (or held back)
    // Number of hooks with `heldBack` set; at zero, releaseBarriers() need not look through the
    // hooks.
    std::size_t heldBackCount = 0;

    etcd_watch watch;
    bool watchOpen = false;
    // Number of the newest watch stream. Callbacks carry the number of their own stream, so what
    // an abandoned one still delivers is ignored.
    std::uint64_t watchGeneration = 0;
    std::int64_t watchRevision = 0;  // the watch told every change up to it
    clock::time_point watchHeard;
    clock::time_point progressAsked;
    std::size_t watchMember = 0;
    // Keeps the stream's end and sweep() from opening a watch while the hooks are being read
    // again; reloadPageFrom() opens it when done.
    bool reloading = false;

    std::atomic<bool> reachable{true};
    // Steady-clock ticks of the last successful answer to a call. Watch messages do not count.
    std::atomic<std::int64_t> lastAnswerTicks{0};
    bool probeOut = false;
    // Limits the out-of-space line to one per episode; the next transaction that etcd answers
    // clears it.
    bool spaceLogged = false;

    impl(etcd_settings given, std::vector<etcd_hook_spec> specs)
        : settings(std::move(given)),
          hooksPrefix(settings.prefix + "hooks/"),
          hooksEnd(rangeEnd(hooksPrefix)),
          client(settings.client) {
        hooks.resize(specs.size());
        for (std::size_t i = 0; i < specs.size(); ++i) {
            hook_entry& hook = hooks[i];
            hook.key = hooksPrefix + specs[i].path;
            // Path, switches and momentary entries are read before the spec is moved from below. A
            // hook etcd has no key for keeps these zero states and revision 0.
            hook.value = zeroHookValue(specs[i].switches, specs[i].momentary.size());
            hook.spec = std::move(specs[i]);
            hookOfKey.emplace(hook.key, i);
        }
        std::random_device random;
        // random_device gives 32 bits on common platforms, so two draws make up the 64.
        writer = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    }

    // --- calls, counted so that the store ends only after their last callback ---

    template <typename Response, typename Start, typename Then>
    void call(Start start, Then then) {
        // Raised before the start, as the callback may run before start() returns.
        ++callsOut;
        start(
            [this, then = std::move(then)](const grpc::Status& status, Response& response) mutable {
                // Moves the answer from the client's thread to the io thread, where `then` may
                // touch the hooks without a lock. Status and response are taken along, as the
                // client's references end with its callback.
                boost::asio::post(io, [this, then = std::move(then), status,
                                       response = std::move(response)]() mutable {
                    // Lowered even when stopping, or stop() would wait out its whole limit. `then`
                    // is skipped in that case, so it must not hold work that has to happen.
                    --callsOut;
                    if (status.ok()) noteAnswer();
                    if (stopping) return;
                    then(status, response);
                });
            });
    }

    void noteAnswer() {
        // Logged only if the outage was logged too: one that cost nobody an answer ends as
        // silently as it began.
        if (!reachable.exchange(true) && unreachableLogged.exchange(false)) {
            logLine("etcd answers again");
        }
        reachable = true;
        lastAnswerTicks = clock::now().time_since_epoch().count();
    }
    void noteUnreachable(const grpc::Status& status) {
        // A status that is not retryable leaves the flag as it is, as it may well be an answer
        // from a working etcd.
        if (etcdRetryable(status)) reachable = false;
    }
    // Once per episode, when it first costs an answer.
    void noteRefused() {
        if (!unreachableLogged.exchange(true)) {
            logLine(
                "etcd does not answer in time: changes and reads are answered 503 until it "
                "does");
        }
    }
    std::atomic<bool> unreachableLogged{false};

    // --- start-up: every hook read before serving ---

    // Reads every hook at one revision, page by page, on the calling thread; false on a failure.
    bool loadAll(std::string& failure) {
        // The first key still to be read; it moves past the last key of each page.
        std::string from = hooksPrefix;
        std::int64_t atRevision = 0;
        while (true) {
            etcdserverpb::RangeRequest request;
            request.set_key(from);
            request.set_range_end(hooksEnd);
            request.set_limit(reloadPage);
            // 0 asks for the latest revision. The first answer's revision is then used for the
            // later pages, so that all hooks are seen at one moment even while others write.
            request.set_revision(atRevision);
            std::promise<std::pair<grpc::Status, etcdserverpb::RangeResponse>> answered;
            client.range(request, [&answered](const grpc::Status& status,
                                              etcdserverpb::RangeResponse& response) {
                answered.set_value({status, std::move(response)});
            });
            // Blocks until the client answers on another thread, which also keeps the promise
            // alive for as long as the callback refers to it.
            auto [status, response] = answered.get_future().get();
            if (!status.ok()) {
                failure = status.error_message();
                return false;
            }
            noteAnswer();
            if (atRevision == 0) {
                atRevision = response.header().revision();
                clusterMark = hex16(response.header().cluster_id());
            }
            for (const mvccpb::KeyValue& kv : response.kvs()) {
                const auto found = hookOfKey.find(kv.key());
                // Keys under the prefix that belong to no configured hook are passed over.
                if (found == hookOfKey.end()) continue;
                hook_entry& hook = hooks[found->second];
                if (!decodeHookValue(kv.value(), hook.value)) {
                    failure = "the value of " + kv.key() + " is not of a format this build reads";
                    return false;
                }
                hook.revision = kv.mod_revision();
            }
            // The second test keeps an empty page from being indexed at -1 below.
            if (!response.more() || response.kvs_size() == 0) break;
            // A key with a zero byte added is the smallest one after it: the next page neither
            // repeats this key nor skips one that merely begins with it.
            from = response.kvs(response.kvs_size() - 1).key() + '\0';
        }
        // Both stand at the revision just read, so the watch opened later begins with the change
        // right after it and no gap is left.
        synced = atRevision;
        watchRevision = atRevision;
        return true;
    }

    void load() {
        logLine("Waiting for etcd at %s to read the states of %s hooks",
                endpointsText(settings.client), hooks.size());
        std::string failure;
        auto lastLine = clock::now();
        // Tries without limit: serving cannot start from states that are not known. A try that
        // failed midway is simply repeated from the first page.
        while (!loadAll(failure)) {
            // The first such line comes after ten seconds, so a short wait stays quiet.
            if (clock::now() - lastLine >= 10s) {
                logLine("Still waiting for etcd: %s", failure);
                lastLine = clock::now();
            }
            std::this_thread::sleep_for(200ms);
        }
    }

    void run(etcd_states_events given) {
        // Set before the thread exists, which therefore sees it without a lock. load() must have
        // come first, as the watch starts after the revision it read.
        events = std::move(given);
        metrics::etcd().enabled = true;
        thread = std::thread([this] { io.run(); });
        // Posted rather than called, so that the watch and the sweep timer are touched on the io
        // thread from the beginning.
        boost::asio::post(io, [this] {
            openWatch();
            sweep();
        });
    }

    void stop() {
        // Without a run() there is no thread and nothing to wait for.
        if (!thread.joinable()) return;
        // The flag and the cancels go in one handler, so no other handler can start a call or a
        // timer in between.
        boost::asio::post(io, [this] {
            stopping = true;
            sweepTimer.cancel();
            txnRetry.cancel();
            barrierRetry.cancel();
            watchRetry.cancel();
            watch.cancel();
        });
        // Every call ends by its deadline, and the watch once cancelled.
        const auto until = clock::now() + 5s;
        while ((callsOut > 0 || streamsOpen > 0) && clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        // Any handler still queued when the wait ran out is dropped by io.stop(). The join then
        // makes sure that no handler uses this object while it is destroyed.
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
    std::atomic<int> streamsOpen{0};  // watch streams whose end is still to come

    // --- the local copy ---

    // A hook's value as etcd has it at kv.mod_revision, from the watch (in order) or a read.
    void observe(std::size_t index, const mvccpb::KeyValue& kv, bool fromWatch) {
        hook_entry& hook = hooks[index];
        // The same change can arrive by the watch, a barrier's read and a failed compare. The
        // first to arrive is applied, and this test turns the others into no-ops.
        if (kv.mod_revision() <= hook.revision) return;
        if (hook.inFlight) {
            // Our own change, seen before the transaction's answer or in place of one that never
            // came.
            if (kv.value() == hook.inFlight->bytes) {
                commitFlight(index, kv.mod_revision());
                return;
            }
            // Only the watch can tell this. A read shows the latest value alone: ours may have
            // committed at 41 and been overwritten at 42, and the read would show just 42.
            if (fromWatch) hook.inFlight->overtaken = true;
            if (hook.inFlight->inDoubt && hook.inFlight->overtaken) {
                // The watch tells changes in order: the first one after its base was another
                // writer's, so this one's compare failed, and fails on any late arrival too.
                failFlight(index);
                // After failFlight(), which clears the flight and may apply an older held-back
                // value; this newer one then goes on top.
                assume(index, kv);
                return;
            }
            if (!hook.heldBack) ++heldBackCount;
            // Just the newest is kept. With 41 held, 45 replaces it, and 43 arriving later is
            // ignored.
            if (!hook.heldBack || hook.heldBack->mod_revision() < kv.mod_revision())
                hook.heldBack = kv;
            return;
        }
        assume(index, kv);
    }

    void assume(std::size_t index, const mvccpb::KeyValue& kv) {
        hook_entry& hook = hooks[index];
        // Tested again for values that were held back: if the hook's own change committed at 45
        // meanwhile, one held from 43 is out of date and dropped.
        if (kv.mod_revision() <= hook.revision) return;
        // An empty value stands for a deleted key: onWatch() clears the value of a delete event,
        // and the hook falls back to zero states.
        if (kv.value().empty()) {
            hook.value = zeroHookValue(hook.spec.switches, hook.spec.momentary.size());
        } else if (!decodeHookValue(kv.value(), hook.value)) {
            logLine(
                "The value of %s in etcd is not of a format this build reads; kept the one before",
                kv.key());
            return;
        }
        hook.revision = kv.mod_revision();
        events.assumed(index, hook.value, hook.revision);
    }

    void releaseHeldBack(std::size_t index) {
        hook_entry& hook = hooks[index];
        if (!hook.heldBack) return;
        const mvccpb::KeyValue kv = std::move(*hook.heldBack);
        // Taken out and uncounted before releaseBarriers() runs, which would otherwise still wait
        // for this value.
        hook.heldBack.reset();
        --heldBackCount;
        assume(index, kv);
        releaseBarriers();
    }

    // --- changes ---

    void enqueue(std::size_t index, etcd_change change) {
        hook_entry& hook = hooks[index];
        // A give-back waits for etcd as long as it takes: its values are nowhere else.
        const auto patience = change.kind == etcd_change_kind::giveBack
                                  ? std::chrono::duration_cast<clock::duration>(24h)
                                  : std::chrono::duration_cast<clock::duration>(etcdPatience);
        // The deadline counts from here and covers the queue, the flight and the retries together.
        hook.queue.push_back({std::move(change), clock::now() + patience});
        markReady(index);
        // Does nothing while a transaction is out. Changes arriving meanwhile gather in
        // `readyHooks` and share the next batch.
        kick();
    }

    void markReady(std::size_t index) {
        hook_entry& hook = hooks[index];
        // A hook with a change in flight is left out: the next change has to be computed from what
        // becomes of that one.
        if (hook.ready || hook.inFlight || hook.queue.empty()) return;
        hook.ready = true;
        readyHooks.push_back(index);
    }

    void decide(std::size_t index, const etcd_change& change, std::error_code error,
                std::vector<state_assignment> assignments, std::int64_t revision,
                std::vector<std::int64_t> taken = {}) {
        // Ticket 0 marks a change nobody waits for, such as the give-back commitFlight() makes on
        // its own.
        if (change.ticket == 0) return;
        if (error == store_errc::unavailable) noteRefused();
        etcd_decision decision;
        decision.taken = std::move(taken);
        decision.ticket = change.ticket;
        decision.kind = change.kind;
        decision.error = error;
        decision.assignments = std::move(assignments);
        decision.revision = revision;
        events.decided(index, decision);
    }

    // The hook's next change as it would be committed now; false when it needs no write (then
    // decided here).
    bool prepare(std::size_t index, queued& next, flight& out) {
        hook_entry& hook = hooks[index];
        // Empties the queued change, so the caller must remove it from the queue or put the moved
        // change back.
        out.change = std::move(next.change);
        out.deadline = next.deadline;
        // A copy: the hook's own value stays as it is until the commit is known.
        out.after = hook.value;
        switch (out.change.kind) {
            case etcd_change_kind::store:
                // The commit's revision is not known yet; one above the current revision is the
                // lowest it can have. From 40, 41 is passed here though the commit may land at 57.
                applyStore(out.after, out.change.assignments, hook.spec.momentary,
                           hook.revision + 1);
                break;
            case etcd_change_kind::take: {
                out.taken = applyTake(out.after, hook.spec.momentary);
                bool tookAny = false;
                for (const std::int64_t value : out.taken) tookAny = tookAny || value != 0;
                // With all entries at 0 a write would change nothing, so the take is decided at
                // once from the local copy.
                if (!tookAny) {
                    decide(index, out.change, {}, {}, hook.revision, std::move(out.taken));
                    return false;
                }
                break;
            }
            case etcd_change_kind::giveBack:
                out.back = applyGiveBack(out.after, out.change.assignments, hook.spec.momentary,
                                         out.change.takenRevision);
                // Nothing was left to put back, so the answer carries no assignments and etcd is
                // not asked.
                if (out.back.empty()) {
                    decide(index, out.change, {}, {}, hook.revision);
                    return false;
                }
                break;
        }
        // A new number for each encoding keeps two puts of equal states apart, which comparing
        // `bytes` relies on.
        out.bytes = encodeHookValue(out.after, writer, ++written);
        return true;
    }

    void addToRequest(etcdserverpb::TxnRequest& request, const hook_entry& hook) {
        // One nested transaction per hook, and no compare on the outer one: a hook that loses its
        // compare does not hold back the others in the batch.
        auto* nested = request.add_success()->mutable_request_txn();
        auto* compare = nested->add_compare();
        compare->set_key(hook.key);
        compare->set_target(etcdserverpb::Compare::MOD);
        compare->set_result(etcdserverpb::Compare::EQUAL);
        // Holds only if nobody has written the key since the local copy. For a hook never written
        // this is 0, which etcd matches with a key that does not exist.
        compare->set_mod_revision(hook.revision);
        auto* put = nested->add_success()->mutable_request_put();
        put->set_key(hook.key);
        // The flight must already be in place; kick() sets it just before.
        put->set_value(hook.inFlight->bytes);
        // A lost compare brings back the current value, so the change can be computed again
        // without another round trip.
        nested->add_failure()->mutable_request_range()->set_key(hook.key);
    }

    void kick() {
        // One transaction at a time; onTxn() calls again once the answer is dealt with.
        if (txn || stopping) return;
        batch next;
        std::size_t bytes = 0;
        const auto now = clock::now();
        while (!readyHooks.empty() && next.hooks.size() < hooksPerBatch) {
            const std::size_t index = readyHooks.front();
            hook_entry& hook = hooks[index];
            std::optional<flight> prepared;
            // Goes through the queue until a change needs a write. Late ones and those that change
            // nothing are decided on the way and cost no place in the batch.
            while (!hook.queue.empty() && !prepared) {
                queued& head = hook.queue.front();
                if (now >= head.deadline) {
                    decide(index, head.change, store_errc::unavailable, {}, hook.revision);
                    hook.queue.pop_front();
                    continue;
                }
                flight candidate;
                const bool needsWrite = prepare(index, head, candidate);
                hook.queue.pop_front();
                if (needsWrite) prepared = std::move(candidate);
            }
            // The queue ran dry. That includes a hook whose waiting changes sweep() refused after
            // it was listed.
            if (!prepared) {
                readyHooks.pop_front();
                hook.ready = false;
                continue;
            }
            // With 700000 bytes gathered, a value of 400000 would make 1100000, above 1048576, so
            // it waits. The first hook is let in whatever its size, or a large one would never be
            // sent.
            if (!next.hooks.empty() && bytes + prepared->bytes.size() > batchBytes) {
                // Back to the head of its queue, prepared again in the next batch.
                hook.queue.push_front({std::move(prepared->change), prepared->deadline});
                break;
            }
            readyHooks.pop_front();
            hook.ready = false;
            bytes += prepared->bytes.size();
            // From here until commitFlight(), failFlight() or a refusal, the hook cannot be listed
            // again, so a batch holds at most one change per hook.
            hook.inFlight = std::move(prepared);
            addToRequest(next.request, hook);
            next.hooks.push_back(index);
        }
        // All the changes looked at were decided without a write.
        if (next.hooks.empty()) return;
        metrics::countEtcdBatch(next.hooks.size());
        txn = std::move(next);
        sendTxn();
    }

    void sendTxn() {
        // Counts tries of this batch; onTxn() sets the pause before the next one by it.
        ++txn->attempts;
        const auto started = clock::now();
        call<etcdserverpb::TxnResponse>(
            [this](auto done) { client.txn(txn->request, std::move(done)); },
            [this, started](const grpc::Status& status, etcdserverpb::TxnResponse& response) {
                metrics::countEtcdRoundTrip(clock::now() - started);
                onTxn(status, response);
            });
    }

    void onTxn(const grpc::Status& status, etcdserverpb::TxnResponse& response) {
        if (status.ok()) {
            spaceLogged = false;
            for (std::size_t i = 0; i < txn->hooks.size(); ++i) {
                const std::size_t index = txn->hooks[i];
                hook_entry& hook = hooks[index];
                // The watch may have resolved this hook's flight first. No newer flight can have
                // taken its place, since kick() waits until `txn` is cleared.
                if (!hook.inFlight || static_cast<int>(i) >= response.responses_size()) continue;
                const auto& nested = response.responses(static_cast<int>(i)).response_txn();
                if (nested.succeeded()) {
                    // The hooks that commit in one transaction share its revision.
                    commitFlight(index, response.header().revision());
                    continue;
                }
                const auto& current = nested.responses(0).response_range();
                // The compare failed because an earlier try of the same request had committed. The
                // revision is then the key's own, not this answer's.
                if (current.kvs_size() > 0 && current.kvs(0).value() == hook.inFlight->bytes) {
                    commitFlight(index, current.kvs(0).mod_revision());
                    continue;
                }
                // Say the base is 40, the first try committed at 41 and another writer followed at
                // 42. The retry fails and reads 42, just as if ours had never committed, so the
                // flight stays open and 42 is held back.
                if (hook.inFlight->inDoubt && current.kvs_size() > 0 && !hook.inFlight->overtaken) {
                    // An earlier try may have committed and been overwritten since: the watch
                    // tells which came first.
                    observe(index, current.kvs(0), false);
                    continue;
                }
                metrics::countEtcdConflict();
                // The order counts: with the flight still in place, observe() would hold the
                // current value back. Cleared first, the value is applied now, and kick() below
                // prepares the change from it.
                failFlight(index);
                if (current.kvs_size() > 0) observe(index, current.kvs(0), false);
            }
            txn.reset();
            kick();
            return;
        }
        noteUnreachable(status);
        if (etcdSpaceExceeded(status) || !etcdRetryable(status)) {
            const store_errc error =
                etcdSpaceExceeded(status) ? store_errc::space_exceeded : store_errc::refused;
            if (error == store_errc::space_exceeded && !spaceLogged) {
                logLine("etcd refuses every write: %s; changes are answered 503 until it has room",
                        status.error_message());
                spaceLogged = true;
            } else if (error == store_errc::refused) {
                logLine("etcd refused a transaction: %s", status.error_message());
            }
            for (const std::size_t index : txn->hooks) {
                hook_entry& hook = hooks[index];
                if (!hook.inFlight) continue;
                // This refusal covers the latest try alone, not one before it that went
                // unanswered.
                if (hook.inFlight->inDoubt) {
                    detach(index);  // an earlier try is still resolved by the watch
                    continue;
                }
                // No earlier try is in doubt, so the change is known not to have committed. It is
                // answered with the error and not queued again.
                flight refused = std::move(*hook.inFlight);
                hook.inFlight.reset();
                if (!refused.detached) decide(index, refused.change, error, {}, hook.revision);
                releaseHeldBack(index);
                markReady(index);
            }
            txn.reset();
            kick();
            return;
        }
        // No answer: any of it may have committed. The same request again, after a pause, to the
        // next member; its compares let at most one of the tries commit each hook.
        debug("An etcd transaction got no answer (%s); sending it again", status.error_message());
        // Whether some hook of the batch still depends on the outcome.
        bool open = false;
        for (const std::size_t index : txn->hooks) {
            hook_entry& hook = hooks[index];
            if (!hook.inFlight) continue;
            // Another try could not win: the hook has moved past the revision its compare names.
            // Failing it now lets the change start afresh from the newer states.
            if (hook.inFlight->overtaken) {
                metrics::countEtcdConflict();
                failFlight(index);
                continue;
            }
            hook.inFlight->inDoubt = true;
            open = true;
        }
        // While one flight is open the whole request is sent again, resolved hooks included. Their
        // compares name a revision that has passed, and onTxn() skips hooks without a flight.
        if (!open) {
            txn.reset();
            kick();
            return;
        }
        metrics::countEtcdRetry();
        // 20 ms after the first and second try, 200 ms from the third on.
        txnRetry.expires_after(txn->attempts < 3 ? 20ms : 200ms);
        txnRetry.async_wait([this](const boost::system::error_code& cancelled) {
            if (!cancelled && txn) sendTxn();
        });
    }

    // Makes the flight's states the local copy at `revision`, which comes from the transaction's
    // answer, a read or the watch, whichever told first. The flight must be set.
    void commitFlight(std::size_t index, std::int64_t revision) {
        hook_entry& hook = hooks[index];
        flight made = std::move(*hook.inFlight);
        hook.inFlight.reset();
        hook.value = std::move(made.after);
        hook.revision = revision;
        // No ticket is left to answer, so the new states are reported the way another writer's
        // would be.
        if (made.detached || made.change.ticket == 0) {
            events.assumed(index, hook.value, revision);
            if (made.detached && made.change.kind == etcd_change_kind::take) {
                // Its answer was a refusal, so nobody has these values: back they go.
                etcd_change back;
                back.kind = etcd_change_kind::giveBack;
                back.takenRevision = revision;
                for (std::size_t entry = 0; entry < made.taken.size(); ++entry) {
                    // Zero entries took nothing. Taken values 0, 5 and 3 give two assignments: 5
                    // for the second momentary entry and 3 for the third.
                    if (made.taken[entry] == 0) continue;
                    back.assignments.push_back(
                        {static_cast<std::uint64_t>(hook.spec.momentary[entry]),
                         made.taken[entry]});
                }
                // Queued directly, without enqueue(); markReady() below lists the hook now that
                // its flight is cleared.
                hook.queue.push_back({std::move(back), clock::now() + 24h});
            }
        } else {
            std::vector<state_assignment> assigned;
            if (made.change.kind == etcd_change_kind::store) assigned = made.change.assignments;
            // Reports what was really put back, which may differ from what was asked.
            if (made.change.kind == etcd_change_kind::giveBack) assigned = made.back;
            decide(index, made.change, {}, std::move(assigned), revision, std::move(made.taken));
        }
        // Before markReady(), so that the next change starts from the newest states. A held value
        // older than this commit is dropped in assume().
        releaseHeldBack(index);
        // Lists the hook without sending; that is left to kick(), which enqueue(), onTxn() and
        // sweep() call.
        markReady(index);
        releaseBarriers();
    }

    void failFlight(std::size_t index) {
        hook_entry& hook = hooks[index];
        flight lost = std::move(*hook.inFlight);
        hook.inFlight.reset();
        // Not committed: tried again from the states it loses to, unless refused already.
        if (!lost.detached) hook.queue.push_front({std::move(lost.change), lost.deadline});
        releaseHeldBack(index);
        markReady(index);
        releaseBarriers();
    }

    // The ticket of an undecided change answered with a refusal; the change is still resolved.
    void detach(std::size_t index) {
        flight& open = *hooks[index].inFlight;
        // The deadline and a refused retry can both lead here; the ticket is answered just once.
        if (open.detached) return;
        open.detached = true;
        // The flight stays in place, so the hook's next changes keep waiting until it is known
        // whether this one committed.
        decide(index, open.change, store_errc::unavailable, {}, hooks[index].revision);
    }

    // --- barriers ---

    void addBarrier(std::uint64_t id) {
        barrierWaiting.push_back({id, clock::now() + etcdPatience});
        // With a read already out, this barrier waits for the next one: a read sent before the
        // barrier came may miss changes made in between. Barriers that gather meanwhile share that
        // next read.
        if (!barrierOut) sendBarrier();
    }

    void sendBarrier() {
        if (barrierWaiting.empty() || stopping) return;
        barrierOut = true;
        barrier_group group;
        group.waits = std::move(barrierWaiting);
        barrierWaiting.clear();
        etcdserverpb::RangeRequest request;
        request.set_key(hooksPrefix);
        request.set_range_end(hooksEnd);
        // Asks just for what is newer than the local copy: with `synced` at 120, keys last changed
        // at 121 or later. The read is not marked serializable, so etcd answers with everything
        // committed before it was asked.
        request.set_min_mod_revision(synced + 1);
        const auto started = clock::now();
        call<etcdserverpb::RangeResponse>(
            [this, request](auto done) { client.range(request, std::move(done)); },
            [this, group = std::move(group), started](
                const grpc::Status& status, etcdserverpb::RangeResponse& response) mutable {
                metrics::countEtcdRoundTrip(clock::now() - started);
                onBarrier(std::move(group), status, response);
            });
    }

    void onBarrier(barrier_group group, const grpc::Status& status,
                   etcdserverpb::RangeResponse& response) {
        barrierOut = false;
        if (!status.ok()) {
            noteUnreachable(status);
            // Asked again later: these reads started before the next try is sent. Those past
            // their patience are refused now.
            group.waits.insert(group.waits.end(), barrierWaiting.begin(), barrierWaiting.end());
            barrierWaiting = std::move(group.waits);
            failLateBarriers(clock::now());
            barrierRetry.expires_after(50ms);
            barrierRetry.async_wait([this](const boost::system::error_code& cancelled) {
                // addBarrier() may have sent the next read during the pause; there must not be
                // two.
                if (!cancelled && !barrierOut) sendBarrier();
            });
            return;
        }
        // The values go in before `synced` rises and barriers are released, or a barrier could be
        // done on a copy that lacks them.
        for (const mvccpb::KeyValue& kv : response.kvs()) {
            const auto found = hookOfKey.find(kv.key());
            if (found != hookOfKey.end()) observe(found->second, kv, false);
        }
        synced = std::max(synced, response.header().revision());
        // The revision of this very read, even if `synced` is already higher.
        group.revision = response.header().revision();
        barrierHolding.push_back(std::move(group));
        releaseBarriers();
        if (!barrierWaiting.empty()) sendBarrier();
    }

    // Barriers whose revision no held-back value is at or below: the copy is as new as they ask.
    void releaseBarriers() {
        if (barrierHolding.empty()) return;
        std::int64_t oldestHeld = std::numeric_limits<std::int64_t>::max();
        if (heldBackCount > 0) {
            for (const hook_entry& hook : hooks) {
                if (hook.heldBack) oldestHeld = std::min(oldestHeld, hook.heldBack->mod_revision());
            }
        }
        std::vector<barrier_group> still;
        for (barrier_group& group : barrierHolding) {
            // With a value held back from revision 90, a group read at 95 waits, while one read at
            // 88 is done, as the copy lacks nothing it asked for.
            if (group.revision >= oldestHeld) {
                still.push_back(std::move(group));
                continue;
            }
            for (const barrier_wait& wait : group.waits) events.barrierDone(wait.id, {});
        }
        barrierHolding = std::move(still);
    }

    // --- the watch ---

    void openWatch() {
        if (stopping) return;
        const std::uint64_t generation = ++watchGeneration;
        etcdserverpb::WatchCreateRequest create;
        create.set_key(hooksPrefix);
        create.set_range_end(hooksEnd);
        // The first change not yet told: after a break the new stream goes on where the last one
        // ended.
        create.set_start_revision(watchRevision + 1);
        // The silence is counted from the opening, so a new stream gets its full time to speak.
        watchHeard = clock::now();
        progressAsked = watchHeard;
        watchOpen = true;
        // Counted before the opening, as the end may be reported before open() returns.
        ++streamsOpen;
        watch = etcd_watch::open(
            client, watchMember, create,
            {[this, generation](etcdserverpb::WatchResponse& response) {
                 boost::asio::post(io, [this, generation, response = std::move(response)]() {
                     if (!stopping && generation == watchGeneration) onWatch(response);
                 });
             },
             [this, generation](const grpc::Status&) {
                 const auto ended = [this] { --streamsOpen; };
                 boost::asio::post(io, [this, generation] {
                     // A stream that was replaced on purpose must not open another one when it
                     // ends.
                     if (generation != watchGeneration) return;
                     watchOpen = false;
                     if (stopping || reloading) return;
                     // Another member, after a pause: this one may have lost its leader.
                     watchMember = (watchMember + 1) % client.members();
                     watchRetry.expires_after(100ms);
                     watchRetry.async_wait([this](const boost::system::error_code& cancelled) {
                         if (!cancelled) openWatch();
                     });
                 });
                 ended();  // after the post: the store ends only once this stream is done
             }});
    }

    void onWatch(const etcdserverpb::WatchResponse& response) {
        // Not a sign of a quorum: a member answers a watch's progress on its own.
        watchHeard = clock::now();
        if (response.canceled()) {
            // Set by etcd when the changes asked for were compacted away; opening at the same
            // revision again would fail the same way.
            if (response.compact_revision() > 0) {
                logLine(
                    "The etcd watch fell behind a compaction at revision %s; reading every "
                    "hook again",
                    response.compact_revision());
                reload();
            }
            return;  // the stream's end opens it again
        }
        for (const mvccpb::Event& event : response.events()) {
            const auto found = hookOfKey.find(event.kv().key());
            if (found != hookOfKey.end()) {
                mvccpb::KeyValue kv = event.kv();
                // The event still carries the revision of the delete, so it takes its place in
                // order like a write; assume() reads the empty value as zero states.
                if (event.type() == mvccpb::Event::DELETE) kv.clear_value();
                observe(found->second, kv, true);
            }
            // Rises for keys of unknown hooks too, so a new stream does not ask for their changes
            // again.
            watchRevision = std::max(watchRevision, event.kv().mod_revision());
        }
        // The answer to the creation is left out: its revision does not say that the changes
        // before it were told.
        if (response.events_size() == 0 && !response.created()) {
            // A progress answer: every change up to its revision was told.
            watchRevision = std::max(watchRevision, response.header().revision());
        }
        if (response.events_size() > 0) {
            // With `synced` at 120 and the watch at 117 the lag is 3. A watch ahead of the last
            // read counts as 0.
            metrics::setEtcdWatchLag(std::max<std::int64_t>(0, synced - watchRevision));
        }
    }

    // After a compaction took changes the watch had not told: every hook read again, then a new
    // watch from there. A change in doubt whose value is not there did not commit.
    void reload() {
        reloading = true;
        // Raised before the cancel, so the end of the old stream does not open a new one.
        ++watchGeneration;
        watch.cancel();
        watchOpen = false;
        reloadPageFrom(hooksPrefix, 0);
    }

    // Reads the hooks like loadAll(), but without blocking the io thread: each answer starts the
    // next page.
    void reloadPageFrom(std::string from, std::int64_t atRevision) {
        etcdserverpb::RangeRequest request;
        request.set_key(from);
        request.set_range_end(hooksEnd);
        request.set_limit(reloadPage);
        request.set_revision(atRevision);
        call<etcdserverpb::RangeResponse>(
            [this, request](auto done) { client.range(request, std::move(done)); },
            [this, atRevision](const grpc::Status& status, etcdserverpb::RangeResponse& response) {
                if (!status.ok()) {
                    noteUnreachable(status);
                    watchRetry.expires_after(200ms);
                    watchRetry.async_wait([this](const boost::system::error_code& cancelled) {
                        // Begins again at the first page and the latest revision, as the pages'
                        // shared revision may itself be compacted by now.
                        if (!cancelled) reloadPageFrom(hooksPrefix, 0);
                    });
                    return;
                }
                // The first page's revision, used for all that follow.
                const std::int64_t at = atRevision ? atRevision : response.header().revision();
                for (const mvccpb::KeyValue& kv : response.kvs()) {
                    const auto found = hookOfKey.find(kv.key());
                    if (found != hookOfKey.end()) observe(found->second, kv, false);
                }
                if (response.more() && response.kvs_size() > 0) {
                    reloadPageFrom(response.kvs(response.kvs_size() - 1).key() + '\0', at);
                    return;
                }
                for (std::size_t index = 0; index < hooks.size(); ++index) {
                    if (hooks[index].inFlight && hooks[index].inFlight->inDoubt && !txn) {
                        failFlight(index);
                    }
                }
                synced = std::max(synced, at);
                // Set before openWatch(), which starts one revision after it.
                watchRevision = at;
                reloading = false;
                openWatch();
            });
    }

    // --- every quarter second: deadlines, the watch's health, a probe when all is quiet ---

    void sweep() {
        if (stopping) return;
        const auto now = clock::now();
        for (std::size_t index = 0; index < hooks.size(); ++index) {
            hook_entry& hook = hooks[index];
            // Just the ticket is answered at the deadline. The transaction cannot be called back,
            // so the flight stays until its outcome is known.
            if (hook.inFlight && !hook.inFlight->detached && now >= hook.inFlight->deadline) {
                detach(index);
            }
            // Refusals change nothing, so they may overtake a give-back still waiting.
            std::erase_if(hook.queue, [&](const queued& waiting) {
                if (now < waiting.deadline) return false;
                decide(index, waiting.change, store_errc::unavailable, {}, hook.revision);
                return true;
            });
        }
        failLateBarriers(now);
        if (!reloading && watchOpen) {
            // Progress is asked for about once a second, so a healthy but idle watch is heard well
            // within this time.
            if (now - watchHeard > watchSilence) {
                ++watchGeneration;
                watch.cancel();
                watchOpen = false;
                watchMember = (watchMember + 1) % client.members();
                openWatch();
            } else if (now - progressAsked >= 1s) {
                progressAsked = now;
                watch.requestProgress();
            }
        }
        const auto quiet = now.time_since_epoch().count() - lastAnswerTicks.load();
        // A busy store's own calls serve as the sign of life, and a probe is sent after a second
        // without a good answer.
        if (!probeOut && quiet > std::chrono::duration_cast<clock::duration>(1s).count()) probe();
        // Picks up hooks that the watch or a reload made ready, as those paths do not send by
        // themselves.
        kick();
        sweepTimer.expires_after(250ms);
        sweepTimer.async_wait([this](const boost::system::error_code& cancelled) {
            if (!cancelled) sweep();
        });
    }

    void failLateBarriers(clock::time_point now) {
        const auto late = [&](std::vector<barrier_wait>& waits) {
            std::erase_if(waits, [&](const barrier_wait& wait) {
                if (now < wait.deadline) return false;
                noteRefused();
                events.barrierDone(wait.id, store_errc::unavailable);
                return true;
            });
        };
        late(barrierWaiting);
        // Barriers waiting on a held-back value run out too, even though their read was answered.
        for (barrier_group& group : barrierHolding) late(group.waits);
        // Groups left without a waiting barrier go, so that releaseBarriers() need not carry them
        // along.
        std::erase_if(barrierHolding,
                      [](const barrier_group& group) { return group.waits.empty(); });
    }

    void probe() {
        probeOut = true;
        etcdserverpb::RangeRequest request;
        request.set_key(hooksPrefix);
        request.set_range_end(hooksEnd);
        // The count alone is enough: the question is whether etcd answers. Success is noted in
        // call(), so just a failure is handled here.
        request.set_count_only(true);
        call<etcdserverpb::RangeResponse>(
            [this, request](auto done) { client.range(request, std::move(done)); },
            [this](const grpc::Status& status, etcdserverpb::RangeResponse&) {
                probeOut = false;
                if (!status.ok()) noteUnreachable(status);
            });
    }

    bool healthy() const {
        const auto quiet = clock::now().time_since_epoch().count() - lastAnswerTicks.load();
        // Read from other threads, hence atomics alone. An idle store probes after one second, so
        // being idle does not by itself reach these three.
        return reachable && quiet < std::chrono::duration_cast<clock::duration>(3s).count();
    }
};

etcd_states::etcd_states(etcd_settings settings, std::vector<etcd_hook_spec> hooks)
    : impl_(std::make_unique<impl>(std::move(settings), std::move(hooks))) {}

etcd_states::~etcd_states() {
    // Must come before `impl_` goes: destroying a thread that was not joined ends the process.
    impl_->stop();
}

std::string etcd_states::sizeProblem(const std::vector<etcd_hook_spec>& hooks) {
    for (const etcd_hook_spec& hook : hooks) {
        const std::size_t bytes = encodedHookValueSize(hook.switches, hook.momentary.size());
        // Value and path together may take 1572864 - 4096 = 1568768 bytes. The first hook above
        // that is named; an empty text means that all fit.
        if (bytes + hook.path.size() + requestFraming > etcdRequestLimit) {
            return "The states of webhook '" + hook.path + "' take " + std::to_string(bytes) +
                   " bytes in etcd, more than fit etcd's request limit of " +
                   std::to_string(etcdRequestLimit) +
                   " bytes (--max-request-bytes): give it fewer switches";
        }
    }
    return {};
}

void etcd_states::load() {
    impl_->load();
}

void etcd_states::run(etcd_states_events events) {
    impl_->run(std::move(events));
}

const hook_value& etcd_states::loadedValue(std::size_t hook) const {
    // A reference into the local copy, without a lock or a check of the index. Read it before
    // run(), after which the io thread may change it.
    return impl_->hooks[hook].value;
}

std::int64_t etcd_states::loadedRevision(std::size_t hook) const {
    return impl_->hooks[hook].revision;
}

std::string_view etcd_states::clusterMark() const {
    // Empty until load() has had an answer; the view is valid as long as this object.
    return impl_->clusterMark;
}

void etcd_states::submit(std::size_t hook, etcd_change change) {
    // Returns at once, and may be called from other threads; the outcome comes through
    // events.decided. Changes submitted by one thread keep their order.
    boost::asio::post(impl_->io, [this, hook, change = std::move(change)]() mutable {
        // Once stopping, the change is dropped without a decision.
        if (!impl_->stopping) impl_->enqueue(hook, std::move(change));
    });
}

void etcd_states::barrier(std::uint64_t id) {
    boost::asio::post(impl_->io, [this, id] {
        if (!impl_->stopping) impl_->addBarrier(id);
    });
}

bool etcd_states::healthy() const {
    return impl_->healthy();
}

}  // namespace corvane
