// The revisioned token stream of the sliding-window recogniser: subscription rules, the revision of
// every window, lineage failures and the terminal revision, over scripted window results.

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowManagerTestSupport.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {
namespace {

using testing_windows::FakeWindowRecognizer;
using testing_windows::kMark;
using Window = FakeWindowRecognizer::Window;
using Revision = SlidingWindowTokenRevision;
using StreamError = SlidingWindowTokenStreamError;

// Ids 1-12: ten words, the tenth (id 10) spelled with two more pieces, so 9 tokens are settled after
// them. Ids 21-30: nine more words, the last (id 29) continued by id 30.
AsrVocabulary pieces() {
    // These pieces have no leading space, so they extend the word before them: ids 10, 11 and 12
    // read "w10abcd".
    AsrVocabulary v;
    v[11] = "ab";
    v[12] = "cd";
    v[30] = "ef";
    return v;
}

// Both ends are included, so `ids(1, 12)` has 12 entries; `from` above `to` gives an empty list.
std::vector<int> ids(int from, int to) {
    std::vector<int> list;
    for (int id = from; id <= to; ++id) list.push_back(id);
    return list;
}

// Consecutive frame numbers, one per token: `frames(60, 10)` is 60 to 69.
std::vector<int> frames(int from, std::size_t count) {
    std::vector<int> list;
    for (std::size_t k = 0; k < count; ++k) list.push_back(from + static_cast<int>(k));
    return list;
}

// The kind of error a token stream ended with, after the updates it delivered.
std::optional<StreamError::Kind> endOf(SlidingWindowAsrManager::TokenUpdates& stream,
                                       std::vector<SlidingWindowTokenUpdate>* received = nullptr) {
    // Updates that arrived before an error stay in `received`. Exceptions of other types, such as
    // a cancellation, pass through to the test.
    try {
        while (auto update = stream.next()) {
            if (received) received->push_back(*update);
        }
    } catch (const StreamError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Runs the manager over a fake that knows the pieces above. `makeManager()` installs whatever
// `fake` points to at that moment, so a test that replaces the fake must do so before making its
// manager.
class SlidingWindowTokenUpdatesTest : public testing_windows::SlidingWindowManagerTest {
protected:
    SlidingWindowTokenUpdatesTest() { fake = std::make_shared<FakeWindowRecognizer>(pieces()); }
};

// Runs a whole job and replays its revisions as a consumer would, so that the counts are tested by
// their effect and not just by their values.
TEST_F(SlidingWindowTokenUpdatesTest, AConsumerApplyingTheRevisionsHoldsTheRecognisersTokens) {
    // Window 1: 12 tokens; window 2 supersedes the last 3 and adds 10; the flush adds one.
    fake->script = {Window{ids(1, 12), frames(1, 12)}, Window{ids(21, 30), frames(60, 10), {}, 3},
                    Window{{31}, {100}}};
    auto manager = makeManager();
    auto tokens = manager->tokenUpdates();
    manager->startStreaming();
    feed(*manager, 0, 384000);
    const std::string text = manager->finish();

    std::vector<SlidingWindowTokenUpdate> updates;
    EXPECT_EQ(endOf(tokens, &updates), std::nullopt);  // ends without error
    ASSERT_EQ(updates.size(), 4u);
    const std::string job = updates[0].revision.jobID;
    // Ids 10 to 12 form the last word, which a later piece could still extend, so 9 of the 12
    // tokens are settled.
    EXPECT_EQ(updates[0].revision, (Revision{job, 1, 0, 0, 9, {0, 208000}, {0, 176000}, false}));
    EXPECT_EQ(updates[0].tokens.size(), 12u);
    EXPECT_TRUE(updates[0].isConfirmed);  // 13 s received, confidence 0.95
    // Of the 19 tokens now held, the last two, ids 29 and 30, are one open word, which leaves 17
    // settled. The centres join without overlap: 0 to 176000, then to 352000, and the flush covers
    // the rest to 384000.
    EXPECT_EQ(updates[1].revision, (Revision{job, 2, 12, 9, 17, {144000, 384000}, {176000, 352000}, false}));
    ASSERT_EQ(updates[1].tokens.size(), 10u);
    // Times count from the start of the stream, not of the window: 171 frames of 0.08 s give 13.68
    // s, while the window itself begins at 9 s.
    EXPECT_NEAR(updates[1].tokens[0].startTime, (60 + 112 - 1) * 0.08, 1e-9);
    // The flush adds id 31, a new word that stays open, so 19 of 20 tokens are settled until the
    // terminal revision settles the last.
    EXPECT_EQ(updates[2].revision, (Revision{job, 3, 19, 19, 19, {176000, 384000}, {352000, 384000}, false}));
    EXPECT_EQ(updates[3].revision, (Revision{job, 4, 20, 20, 20, {176000, 384000}, {352000, 384000}, true}));
    EXPECT_TRUE(updates[3].tokens.empty());
    EXPECT_FALSE(updates[3].isConfirmed);

    std::vector<int> held;
    for (const auto& update : updates) {
        // Shrinking must come before appending. The list goes from 12 tokens to 9 and then to 19,
        // and the terminal revision, retaining 20 of 20, changes nothing.
        held.resize(static_cast<std::size_t>(update.revision.retainedTokenCount));
        for (const auto& token : update.tokens) held.push_back(token.tokenId);
    }
    // Ids 10 to 12 are missing because the second window superseded them.
    std::vector<int> expected = ids(1, 9);
    for (int id : ids(21, 31)) expected.push_back(id);
    EXPECT_EQ(held, expected);
    EXPECT_EQ(text, fake->convertTokensToText(held));

    // The settled count is the floor of the next window's seam.
    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].stableTokenFloor, 0);
    EXPECT_EQ(calls[1].stableTokenFloor, 9);
    EXPECT_EQ(calls[2].stableTokenFloor, 17);
}

// The unknown token must stay in the id list and in the token stream, because the revision counts
// include it; it is left out of the text and of the readable tokens.
TEST_F(SlidingWindowTokenUpdatesTest, UnknownTokensAreRevisedButNeverWritten) {
    AsrVocabulary withUnknown = pieces();
    withUnknown[99] = "<unk>";
    fake = std::make_shared<FakeWindowRecognizer>(withUnknown);
    fake->script = {Window{{1, 99, 2}, {3, 4, 5}}};
    auto manager = makeManager();
    auto tokens = manager->tokenUpdates();
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    feed(*manager, 0, 50000);
    EXPECT_EQ(manager->finish(), "w1 w2");
    const auto update = updates.next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "w1 w2");
    EXPECT_EQ(update->tokenIds, (std::vector<int>{1, 99, 2}));
    EXPECT_EQ(update->tokens(), (std::vector<std::string>{" w1", " w2"}));
    std::vector<SlidingWindowTokenUpdate> received;
    EXPECT_EQ(endOf(tokens, &received), std::nullopt);
    // One window and the terminal revision.
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(received[0].tokens.size(), 3u);
    EXPECT_EQ(received[0].tokens[1].tokenId, 99);
}

TEST_F(SlidingWindowTokenUpdatesTest, SupersedingSettledTokensEndsTheStreamAndFailsTheWindow) {
    // The first window settles 9 of its 12 tokens. Superseding 4 would retain 8, one below the
    // settled count, so `advance()` refuses it; superseding 3, as in the first test, is still
    // allowed.
    fake->script = {Window{ids(1, 12), frames(1, 12)}, Window{ids(21, 30), frames(60, 10), {}, 4}};
    auto manager = makeManager();
    auto tokens = manager->tokenUpdates();
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    feed(*manager, 0, 384000);
    manager->finish();
    std::vector<SlidingWindowTokenUpdate> received;
    EXPECT_EQ(endOf(tokens, &received), StreamError::Kind::invalidLineage);
    // The first window's revision was delivered before the error, and no terminal revision follows
    // it.
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(manager->failedWindowCount(), 1);
    EXPECT_TRUE(
        logged("Model processing error (window failure #1): Model processing failed: "
               "SlidingWindowTokenStreamError.invalidLineage"));
    // The failed window published no update; the flush after it did, with no token floor.
    int published = 0;
    while (updates.tryNext()) ++published;
    EXPECT_EQ(published, 2);
    ASSERT_EQ(fake->calls().size(), 3u);
    EXPECT_EQ(fake->calls()[2].stableTokenFloor, 0);
}

// A timing that the cursor refuses ends the token stream and counts as a window failure, but the
// transcript keeps the window's words.
TEST_F(SlidingWindowTokenUpdatesTest, UnsoundTimingsEndTheStreamWithInvalidLineage) {
    struct Case {
        const char* name;
        std::function<void(FakeWindowRecognizer&)> bend;
    };
    const Case cases[] = {
        {"a token ending before it starts",
         [](FakeWindowRecognizer& f) {
             f.adjustTimings = [](std::vector<TokenTiming>& t) {
                 // An end 0.04 s before its own start breaks the `startTime <= endTime` rule. The
                 // guard is for a window without tokens, where `t[0]` would not exist.
                 if (!t.empty()) t[0].endTime = t[0].startTime - 0.04;
             };
         }},
        {"a confidence of 1.5",
         [](FakeWindowRecognizer& f) {
             f.script[0].confidences = {0.9f, 1.5f};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so that the previous case's change does not carry over.
        fake = std::make_shared<FakeWindowRecognizer>(pieces());
        fake->script = {Window{{1, 2}, {3, 4}}};
        // Must come after the script is set, because one case edits `script[0]`.
        c.bend(*fake);
        auto manager = makeManager();
        auto tokens = manager->tokenUpdates();
        manager->startStreaming();
        feed(*manager, 0, 100000);
        // The window was decoded and its text kept; only its revision failed.
        EXPECT_EQ(manager->finish(), "w1 w2");
        EXPECT_EQ(manager->failedWindowCount(), 1);
        EXPECT_EQ(endOf(tokens), StreamError::Kind::invalidLineage);
    }
}

TEST_F(SlidingWindowTokenUpdatesTest, TimingsThatAreNotOnePerTokenAreAnInvalidNativeUpdate) {
    // One timestamp for two tokens: no timings can be made.
    fake->script = {Window{{1, 2}, {3}}, Window{{3}, {3}}};
    auto manager = makeManager();
    auto tokens = manager->tokenUpdates();
    manager->startStreaming();
    // The second window has one timestamp for its one token. By then the token stream has already
    // ended, so the failure count stays at 1 while the text of both windows is kept.
    feed(*manager, 0, 192000);
    EXPECT_EQ(manager->finish(), "w1 w2 w3");
    EXPECT_EQ(endOf(tokens), StreamError::Kind::invalidNativeUpdate);
    EXPECT_EQ(manager->failedWindowCount(), 1);
}

// A manager grants one token subscription, and it must be taken before audio arrives. The two
// refusals have different kinds: `multipleSubscribers` once a subscription was taken,
// `unavailableJob` when none was taken in time.
TEST_F(SlidingWindowTokenUpdatesTest, OneSubscriberBeforeTheFirstAudio) {
    {
        // A job without windows ends with its first revision, terminal.
        auto manager = makeManager();
        auto tokens = manager->tokenUpdates();
        auto second = manager->tokenUpdates();
        // The refusal reaches the second caller through its own stream, not as an exception from
        // `tokenUpdates()`.
        EXPECT_EQ(endOf(second), StreamError::Kind::multipleSubscribers);
        manager->startStreaming();
        EXPECT_EQ(manager->finish(), "");
        EXPECT_TRUE(logged("Final transcription: 0 characters"));
        std::vector<SlidingWindowTokenUpdate> received;
        EXPECT_EQ(endOf(tokens, &received), std::nullopt);  // the first one went on
        ASSERT_EQ(received.size(), 1u);
        // The job id is random, so it is taken from the revision itself; the other fields are what
        // this line checks.
        EXPECT_EQ(received[0].revision,
                  (Revision{received[0].revision.jobID, 1, 0, 0, 0, {0, 0}, {0, 0}, true}));
        // The end of the job does not free the subscription.
        auto late = manager->tokenUpdates();
        EXPECT_EQ(endOf(late), StreamError::Kind::multipleSubscribers);
    }
    {
        auto manager = makeManager();
        manager->startStreaming();
        // 100 samples, far too few for a full window, are enough to close the subscription.
        manager->streamAudio(testing_windows::monoBuffer(testing_windows::countingSamples(0, 100)));
        auto tokens = manager->tokenUpdates();
        EXPECT_EQ(endOf(tokens), StreamError::Kind::unavailableJob);
        manager->finish();
    }
}

// A reset cancels the running subscription and the manager grants no other, neither in the same
// job nor after a restart.
TEST_F(SlidingWindowTokenUpdatesTest, ResetEndsTheSubscriptionForGood) {
    fake->script = {Window{ids(1, 3), frames(1, 3)}, Window{{4}, {1}}};
    {
        auto manager = makeManager();
        auto tokens = manager->tokenUpdates();
        manager->startStreaming();
        manager->reset();
        // Caught by hand because a reset ends the stream with `CancellationError`, which `endOf()`
        // does not handle.
        try {
            while (tokens.next()) {
            }
            ADD_FAILURE() << "ended without error";
        } catch (const platform::dispatch::CancellationError&) {
        }
        auto again = manager->tokenUpdates();
        EXPECT_EQ(endOf(again), StreamError::Kind::multipleSubscribers);
        manager->finish();
        // A new job does not reopen the subscription.
        manager->startStreaming();
        auto afterRestart = manager->tokenUpdates();
        EXPECT_EQ(endOf(afterRestart), StreamError::Kind::multipleSubscribers);
        manager->finish();
    }
    {
        // Nobody had subscribed before this reset, so the refusal is `unavailableJob` and not
        // `multipleSubscribers`.
        auto manager = makeManager();
        manager->reset();
        auto tokens = manager->tokenUpdates();
        EXPECT_EQ(endOf(tokens), StreamError::Kind::unavailableJob);
    }
}

// Cancelling the token stream between two windows must leave the recognition and its text
// untouched.
TEST_F(SlidingWindowTokenUpdatesTest, AConsumerThatStopsNeverHoldsRecognitionUp) {
    fake->script = {Window{ids(1, 12), frames(1, 12)}, Window{ids(21, 22), frames(60, 2)}};
    auto manager = makeManager();
    auto tokens = manager->tokenUpdates();
    auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    feed(*manager, 0, 208000);
    // The first 208000 samples complete window 1. Taking its update before the cancel makes sure
    // that window was handled while the consumer was still subscribed.
    ASSERT_TRUE(updates.next());
    tokens.cancel();
    // 208000 + 176000 = 384000 samples, the same total as in the first test, which again gives two
    // windows and a flush.
    feed(*manager, 208000, 176000);
    EXPECT_EQ(manager->finish(), "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10abcd w21 w22");
    // After the consumer left, windows build no revisions and pass no floor.
    const auto calls = fake->calls();
    ASSERT_EQ(calls.size(), 3u);
    // With a live consumer the floor here was 9, as in the first test; 0 shows that the settled
    // count no longer limits the seam.
    EXPECT_EQ(calls[1].stableTokenFloor, 0);
    // Cancelling does not make room for another subscriber.
    auto late = manager->tokenUpdates();
    EXPECT_EQ(endOf(late), StreamError::Kind::multipleSubscribers);
}

}  // namespace
}  // namespace aurelon
