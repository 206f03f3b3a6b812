// The read path: the answer it leaves, the take of momentary values and how the send settles it.
#include "service/hooks/webhook_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "service/hooks/webhook_write.hpp"
#include "service/http/answer/http_date.hpp"
#include "service/states/switch_state_body.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/bank_decided.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/webhook_read_decided.hpp"

namespace {

using corvane::testing::captured_log;

using states_t = std::vector<std::int64_t>;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

const std::error_code brokenPipe = std::make_error_code(std::errc::broken_pipe);

// A hook's bank, as its handler holds it.
struct hook_under_test {
    std::shared_ptr<corvane::switch_bank> bank;

    hook_under_test(const states_t& states, std::vector<std::int64_t> momentary)
        : bank(corvane::switch_bank::make("lamps", states.size(), std::move(momentary))) {
        const std::vector<std::optional<std::int64_t>> elements(states.begin(), states.end());
        EXPECT_FALSE(corvane::testing::storeDecided(*bank, elements));
    }
    // Takes the bank's lock, so it also shows that no answer holds it.
    states_t states() const {
        states_t values;
        bank->copyValues(values);
        return values;
    }

    // The read path's answer, not yet sent.
    void read(corvane::answer_value& answer) {
        corvane::clearAnswer(answer);
        corvane::testing::webhookReadDecided(*bank, "lamps", answer);
    }
    // One GET whose delivery ends with the given error; returns the body it answered.
    std::string get(std::error_code sendError = {}) {
        corvane::answer_value answer;
        read(answer);
        corvane::settleAnswer(answer, sendError);
        return corvane::testing::answerText(answer);
    }
    // One POST of the body through the write path.
    void post(std::string body) {
        corvane::body_source source;
        source.next = [&]() -> boost::asio::awaitable<corvane::body_chunk> {
            co_return corvane::body_chunk{{}, body, true};
        };
        corvane::request req;
        req.method = "POST";
        req.body = &source;
        corvane::answer_value answer;
        corvane::testing::runTask(corvane::webhookWrite(*bank, "lamps", answer, req));
    }
};

std::string bodyOf(const states_t& states) {
    std::string out;
    corvane::appendSwitchStateBody(out, states);
    return out;
}

TEST(WebhookRead, AnswersTheBodyAsPlainTextWithoutNoSniff) {
    for (const states_t& states :
         {states_t{}, states_t{0, 0, 0}, states_t{-5, int64Min, int64Max}}) {
        hook_under_test subject(states, {});
        corvane::answer_value answer;
        answer.body = "left from an earlier request";
        subject.read(answer);
        EXPECT_TRUE(answer.written);
        EXPECT_EQ(answer.head.status, 200u);
        EXPECT_EQ(answer.head.contentType, "text/plain; charset=utf-8");
        EXPECT_FALSE(answer.head.noSniff);
        EXPECT_EQ(answer.head.location, "");
        EXPECT_EQ(corvane::testing::answerText(answer), bodyOf(states));
    }
}

TEST(WebhookRead, MomentarySwitchesReportOnceThenReadZero) {
    struct row {
        states_t states;
        std::vector<std::int64_t> momentary;
        states_t afterFirstRead;
    };
    const std::vector<row> rows = {
        {{5, 5, 5}, {}, {5, 5, 5}},          {{5, 5, 5}, {1}, {5, 0, 5}},
        {{5, -6, 7}, {0, 2, 0}, {0, -6, 0}}, {{5, 6, 7}, {2, 1, 0}, {0, 0, 0}},
        {{0, 0, 0}, {1}, {0, 0, 0}},
    };
    for (const row& r : rows) {
        hook_under_test subject(r.states, r.momentary);
        EXPECT_EQ(subject.get(), bodyOf(r.states));
        EXPECT_EQ(subject.get(), bodyOf(r.afterFirstRead));
        EXPECT_EQ(subject.states(), r.afterFirstRead);
    }
}

TEST(WebhookRead, AnswersShareOneBodyUntilTheStatesChange) {
    // Each step is followed by a GET; `shared` says whether that GET's body is the one the GET
    // before it answered (the same stored text, not a copy).
    struct step {
        const char* what;
        std::function<void(hook_under_test&)> change;
        bool shared;
        const char* body;
    };
    const std::vector<step> steps = {
        {"nothing", [](hook_under_test&) {}, true, "[1,2,0]\n"},
        {"a POST", [](hook_under_test& h) { h.post("[7]"); }, false, "[7,2,0]\n"},
        {"a POST of the same values", [](hook_under_test& h) { h.post("[7]"); }, false,
         "[7,2,0]\n"},
        {"a refused POST", [](hook_under_test& h) { h.post("[1,"); }, true, "[7,2,0]\n"},
        {"a failed send of a read", [](hook_under_test& h) { h.get(brokenPipe); }, true,
         "[7,2,0]\n"},
    };
    for (const bool momentaryZero : {false, true}) {
        captured_log log;
        // Switch 2 is momentary and stays 0, so no GET takes anything.
        hook_under_test subject(
            {1, 2, 0}, momentaryZero ? std::vector<std::int64_t>{2} : std::vector<std::int64_t>{});
        corvane::answer_value before;
        subject.read(before);
        for (const step& s : steps) {
            SCOPED_TRACE(std::string(s.what) + (momentaryZero ? ", momentary 0" : ""));
            s.change(subject);
            corvane::answer_value after;
            subject.read(after);
            ASSERT_NE(after.sharedBody, nullptr);
            EXPECT_EQ(after.sharedBody == before.sharedBody, s.shared);
            EXPECT_EQ(corvane::testing::answerText(after), s.body);
            corvane::settleAnswer(after, {});
            before = std::move(after);
        }
    }
}

TEST(WebhookRead, AnAnswerThatReportsMomentaryValuesIsItsOwn) {
    hook_under_test subject({1, 2, 3}, {1});
    corvane::answer_value quiet, taking, afterTake, again;
    subject.post("[null,0]");
    subject.read(quiet);  // switch 1 reads 0: shared
    ASSERT_NE(quiet.sharedBody, nullptr);
    subject.post("[null,5]");
    subject.read(taking);
    EXPECT_EQ(taking.sharedBody, nullptr) << "a taken value must not reach another answer";
    EXPECT_EQ(corvane::testing::answerText(taking), "[1,5,3]\n");
    subject.read(afterTake);
    ASSERT_NE(afterTake.sharedBody, nullptr);
    EXPECT_EQ(corvane::testing::answerText(afterTake), "[1,0,3]\n");
    EXPECT_NE(afterTake.sharedBody, quiet.sharedBody);
    subject.read(again);
    EXPECT_EQ(again.sharedBody, afterTake.sharedBody);
    // The taken value goes back after a failed send: the next answer reports it, alone.
    captured_log log;
    corvane::settleAnswer(taking, brokenPipe);
    corvane::answer_value retaken;
    subject.read(retaken);
    EXPECT_EQ(retaken.sharedBody, nullptr);
    EXPECT_EQ(corvane::testing::answerText(retaken), "[1,5,3]\n");
    EXPECT_EQ(subject.get(), "[1,0,3]\n");
}

TEST(WebhookRead, TheTakeIsDoneWhenTheAnswerIsReadyAndTheLockIsFreeForTheSend) {
    hook_under_test subject({5, 6, 7}, {0, 2});
    corvane::answer_value answer;
    subject.read(answer);
    // Other GETs read 0 from now on, while this answer waits for its send without the lock.
    EXPECT_EQ(subject.states(), (states_t{0, 6, 0}));
    EXPECT_TRUE(answer.read);
    EXPECT_TRUE(answer.take);
    EXPECT_EQ(corvane::testing::answerText(answer), "[5,6,7]\n");
    EXPECT_EQ(subject.get(), "[0,6,0]\n");
    corvane::settleAnswer(answer, {});
    EXPECT_EQ(subject.states(), (states_t{0, 6, 0}));
}

TEST(WebhookRead, AFailedSendLogsAndGivesTheTakenValuesBack) {
    struct row {
        states_t states;
        std::vector<std::int64_t> momentary;
    };
    const std::vector<row> rows = {
        {{5, 6, 7}, {0, 2}},
        {{5, 6, 7}, {}},
        {{-1, 0, int64Min}, {2, 2, 0, 1}},
    };
    for (const row& r : rows) {
        captured_log log;
        hook_under_test subject(r.states, r.momentary);
        EXPECT_EQ(subject.get(brokenPipe), bodyOf(r.states));
        EXPECT_EQ(subject.states(), r.states);
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"Failed to send response: " + brokenPipe.message()});
        // The next answer that goes out reports the same values, then they are gone.
        EXPECT_EQ(subject.get(), bodyOf(r.states));
        EXPECT_EQ(log.messages().size(), 1u);
    }
}

TEST(WebhookRead, AValueStoredSinceTheTakeIsNeverOverwritten) {
    struct row {
        std::string post;  // stored between the take and the failed send
        states_t after;    // from {5, 6, 7} with switches 0 and 2 momentary
    };
    const std::vector<row> rows = {
        {"[9]", {9, 6, 7}},         {"[null,1,1]", {5, 1, 1}}, {"[0,0,0]", {0, 0, 0}},
        {"[1,\"x\",3]", {1, 6, 3}},  // a refused element: the others are stored
        {"[1,2", {5, 6, 7}},         // nothing stored
        {"[]", {5, 6, 7}},
    };
    for (const row& r : rows) {
        captured_log log;
        hook_under_test subject({5, 6, 7}, {0, 2});
        corvane::answer_value answer;
        subject.read(answer);
        subject.post(r.post);
        corvane::settleAnswer(answer, brokenPipe);
        EXPECT_EQ(subject.states(), r.after) << r.post;
    }
}

TEST(WebhookRead, EachTakenValueComesBackOnceWhateverOrderTheSendsFailIn) {
    for (const bool firstFailsFirst : {true, false}) {
        captured_log log;
        hook_under_test subject({5, 6}, {0});
        corvane::answer_value first, second;
        subject.read(first);
        subject.read(second);  // takes the 0 that the first take left
        EXPECT_EQ(corvane::testing::answerText(second), "[0,6]\n");
        corvane::settleAnswer(firstFailsFirst ? first : second, brokenPipe);
        corvane::settleAnswer(firstFailsFirst ? second : first, brokenPipe);
        EXPECT_EQ(subject.states(), (states_t{5, 6})) << firstFailsFirst;
        EXPECT_EQ(log.messages().size(), 2u);
    }
}

TEST(WebhookRead, AnAnswerThatIsNotARead) {
    // The connection settles every answer; one that no read path filled is left alone.
    captured_log log;
    corvane::answer_value answer;
    corvane::writeNotFound(answer);
    corvane::settleAnswer(answer, brokenPipe);
    EXPECT_TRUE(log.messages().empty());
}

}  // namespace

namespace {

// Reads of each kind, with the given If-None-Match and Prefer values.
struct kind_read {
    corvane::answer_value answer;
    std::string body;
};
kind_read readAs(hook_under_test& lamps, corvane::read_kind kind, std::string_view noneMatch = {},
                 std::string_view prefer = {}) {
    kind_read got;
    corvane::request req;
    req.ifNoneMatch = noneMatch;
    req.prefer = prefer;
    corvane::testing::webhookReadDecided(*lamps.bank, "lamps", got.answer, req, kind);
    got.body = corvane::testing::answerText(got.answer);
    return got;
}

TEST(WebhookReadKinds, PeekAndHeadTakeNothingAndCarryTheTagOfTheStates) {
    hook_under_test lamps({4, 5}, {0});
    using corvane::read_kind;
    const kind_read peek = readAs(lamps, read_kind::peek);
    EXPECT_EQ(peek.answer.head.status, 200u);
    EXPECT_EQ(peek.body, "[4,5]\n");
    EXPECT_TRUE(peek.answer.sharedBody);  // shared: it reports nothing only it may report
    EXPECT_TRUE(peek.answer.read);        // a failed send is still logged
    EXPECT_FALSE(peek.answer.take);
    const kind_read head = readAs(lamps, read_kind::head);
    EXPECT_EQ(head.answer.head.status, 200u);
    EXPECT_EQ(head.answer.head.contentType, "");
    EXPECT_EQ(head.body, "");
    EXPECT_FALSE(head.answer.read);  // as before: no read answer
    EXPECT_FALSE(head.answer.take);
    EXPECT_EQ(head.answer.tags.entityTag, peek.answer.tags.entityTag);
    EXPECT_EQ(lamps.states(), (states_t{4, 5}));
    // The secret key's read takes the 4 and answers with the tag of the states it reported.
    const kind_read take = readAs(lamps, read_kind::take);
    EXPECT_EQ(take.body, "[4,5]\n");
    EXPECT_EQ(take.answer.tags.entityTag, peek.answer.tags.entityTag);
    EXPECT_EQ(lamps.states(), (states_t{0, 5}));
    EXPECT_NE(readAs(lamps, read_kind::peek).answer.tags.entityTag, peek.answer.tags.entityTag);
}

TEST(WebhookReadKinds, A304TakesNothingAndIsNeverGivenForAValueToTake) {
    hook_under_test lamps({4, 5}, {0});
    using corvane::read_kind;
    const std::string tag(readAs(lamps, read_kind::peek).answer.tags.entityTag);
    for (const read_kind kind : {read_kind::peek, read_kind::head}) {
        const kind_read same = readAs(lamps, kind, tag);
        EXPECT_EQ(same.answer.head.status, 304u);
        EXPECT_EQ(same.body, "");
        EXPECT_EQ(same.answer.tags.entityTag, tag);
        EXPECT_EQ(same.answer.tags.preferenceApplied, "");
    }
    EXPECT_EQ(lamps.states(), (states_t{4, 5}));
    // The 4 waits for the secret key: a 200 that takes it, whatever the tag says.
    const kind_read take = readAs(lamps, read_kind::take, tag);
    EXPECT_EQ(take.answer.head.status, 200u);
    EXPECT_EQ(take.body, "[4,5]\n");
    const std::string after(take.answer.tags.entityTag);
    EXPECT_EQ(after, tag);
    const std::string now(readAs(lamps, read_kind::peek).answer.tags.entityTag);
    EXPECT_EQ(readAs(lamps, read_kind::take, now).answer.head.status, 304u);
    EXPECT_EQ(readAs(lamps, read_kind::take, "\"other\", " + now).answer.head.status, 304u);
    EXPECT_EQ(readAs(lamps, read_kind::take, tag).answer.head.status, 200u);
}

TEST(WebhookReadKinds, AMatchingTagWithAWaitAsksToBeHeldAtThatVersion) {
    hook_under_test lamps({0, 5}, {0});
    using corvane::read_kind;
    const std::string tag(readAs(lamps, read_kind::take).answer.tags.entityTag);
    const kind_read held = readAs(lamps, read_kind::take, tag, "respond-async, wait=1000");
    std::string scratch;
    EXPECT_EQ(held.answer.wait.bank, lamps.bank);
    EXPECT_EQ(
        held.answer.wait.version,
        corvane::testing::readDecided(*lamps.bank, scratch, corvane::read_mode::head).version);
    EXPECT_EQ(held.answer.wait.seconds, corvane::longestWait);
    // No wait without a matching tag, and none for wait=0.
    EXPECT_EQ(readAs(lamps, read_kind::take, "\"x\"", "wait=5").answer.wait.bank, nullptr);
    const kind_read zero = readAs(lamps, read_kind::take, tag, "wait=0");
    EXPECT_EQ(zero.answer.wait.bank, nullptr);
    EXPECT_EQ(zero.answer.head.status, 304u);
    // Asked again once held: answered now, saying what was applied.
    corvane::request again;
    again.ifNoneMatch = tag;
    again.prefer = "wait=1000";
    again.waited = &held.answer.wait;
    corvane::answer_value answer;
    corvane::testing::webhookReadDecided(*lamps.bank, "lamps", answer, again, read_kind::take);
    EXPECT_EQ(answer.wait.bank, nullptr);
    EXPECT_EQ(answer.head.status, 304u);
    EXPECT_EQ(answer.tags.preferenceApplied, "wait=300");
}

// A press that a device takes at once: the held peek and HEAD reads answer the states the press
// left, with its tag and time; a held take reads the bank as it is now.
TEST(WebhookReadKinds, AHeldReadThatTakesNothingAnswersTheChangeThatWokeIt) {
    using corvane::read_kind;
    hook_under_test lamps({0, 4}, {0});
    const std::string tag(readAs(lamps, read_kind::peek).answer.tags.entityTag);
    const kind_read held = readAs(lamps, read_kind::peek, tag, "wait=60");
    ASSERT_EQ(held.answer.wait.bank, lamps.bank);
    corvane::wait_request waited = held.answer.wait;
    ASSERT_TRUE(lamps.bank->addWaiter(
        waited.version, [&waited](const corvane::woken_states& states) { waited.woke = states; }));
    lamps.post("[5]");
    EXPECT_EQ(lamps.get(), "[5,4]\n");  // the device's take
    ASSERT_TRUE(waited.woke.body);
    corvane::request again;
    again.ifNoneMatch = tag;
    again.prefer = "wait=60";
    again.waited = &waited;
    char changed[corvane::httpDateLength];
    corvane::formatHttpDate(static_cast<std::time_t>(waited.woke.changedAt), changed);
    const struct {
        read_kind kind;
        const char* body;
    } cases[] = {{read_kind::peek, "[5,4]\n"}, {read_kind::head, ""}};
    for (const auto& c : cases) {
        corvane::answer_value answer;
        corvane::testing::webhookReadDecided(*lamps.bank, "lamps", answer, again, c.kind);
        EXPECT_EQ(answer.head.status, 200u);
        EXPECT_EQ(corvane::testing::answerText(answer), c.body);
        EXPECT_EQ(answer.tags.entityTag, lamps.bank->tagOf(waited.woke.version).text());
        EXPECT_EQ(answer.tags.lastModified, std::string_view(changed, sizeof changed));
        EXPECT_EQ(answer.tags.preferenceApplied, "wait=60");
        EXPECT_FALSE(answer.take);
    }
    corvane::answer_value taken;
    corvane::testing::webhookReadDecided(*lamps.bank, "lamps", taken, again, read_kind::take);
    EXPECT_EQ(corvane::testing::answerText(taken), "[0,4]\n");
    EXPECT_NE(taken.tags.entityTag, lamps.bank->tagOf(waited.woke.version).text());
    EXPECT_EQ(lamps.states(), (states_t{0, 4}));
}

}  // namespace
