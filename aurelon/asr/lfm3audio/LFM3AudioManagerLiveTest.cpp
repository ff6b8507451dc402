// Live sessions over a recording language model: chunking, the running conversation and its
// restarts, the id rules of each chunk, and the session's states.
#include <gtest/gtest.h>

#include <future>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioManagerTestSupport.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "testing/audio/Tone.h"

namespace aurelon {
namespace {

using Call = LFM3RecordingModel::Call;
using Kind = Call::Kind;

constexpr std::size_t firstChunk = 15'600;  // 96 frames of 400 samples, hop 160
constexpr std::size_t nextChunk = 15'360;   // 96 more frames
const std::set<std::int32_t> chunkSuppress{125'012, 125'015, 124'900, 125'016, 124'895, 125'031, 125'032};
const std::set<std::int32_t> finalSuppress{125'031, 125'032};

class LFM3AudioManagerLiveTest : public LFM3ManagerFixture {
protected:
    LFM3AudioManagerLiveTest() { livePrompt_ = encode(std::string(LFM3AudioConfig::livePrompt)); }

    // Answers each chunk with `perChunk(chunk index from 0, step within the chunk from 0)`.
    void replyPerChunk(std::function<std::int32_t(std::size_t, std::size_t)> perChunk) {
        auto chunk = std::make_shared<std::size_t>(0);
        auto step = std::make_shared<std::size_t>(0);
        auto started = std::make_shared<bool>(false);
        model_->reply = [=](const Call& call) {
            if (call.mixed) {
                if (*started) ++*chunk;
                *started = true;
                *step = 0;
            } else {
                ++*step;
            }
            return perChunk(*chunk, *step);
        };
    }
    std::vector<Call> chunkFeeds() const {
        std::vector<Call> out;
        for (const auto& call : model_->feeds())
            if (call.mixed) out.push_back(call);
        return out;
    }
    static Ids withRows(Ids ids, std::size_t rows) {
        ids.insert(ids.end(), rows, 125'031);
        return ids;
    }

    std::vector<float> audio(std::size_t count) const { return testing::makeNoise(count, 3, 0.2f); }

    Ids livePrompt_;
};

TEST_F(LFM3AudioManagerLiveTest, NothingReachesTheModelBeforeTheFirstWholeChunk) {
    replyPerChunk([&](std::size_t, std::size_t step) { return step == 0 ? word(" hello") : 125'014; });
    manager_->startLiveTranscription();
    const auto calls = model_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Kind::prepare);
    EXPECT_EQ(calls[0].rows, 13);

    const auto samples = audio(firstChunk);
    std::size_t at = 0;
    for (const std::size_t piece : {1'000u, 6'000u, 8'599u}) {
        EXPECT_EQ(manager_->appendLiveAudio(std::span<const float>(samples.data() + at, piece)), "");
        at += piece;
    }
    EXPECT_EQ(model_->calls().size(), 1u);
    EXPECT_EQ(manager_->appendLiveAudio(std::span<const float>(samples.data() + at, 1)), " hello");

    const auto after = model_->calls();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[1].kind, Kind::reset);
    EXPECT_EQ(after[2].ids, withRows(livePrompt_, 12));
    EXPECT_EQ(after[2].rows, 12);
    EXPECT_EQ(after[2].suppress, chunkSuppress);
    EXPECT_EQ(after[3].ids, Ids{word(" hello")});
    EXPECT_EQ(after[3].suppress, chunkSuppress);
}

TEST_F(LFM3AudioManagerLiveTest, TheConversationCarriesTheEndIdAndRestartsEvery31Chunks) {
    replyPerChunk([&](std::size_t, std::size_t step) { return step == 0 ? word(" the") : 125'014; });
    manager_->startLiveTranscription();
    const std::string text = manager_->appendLiveAudio(audio(firstChunk + 32 * nextChunk));
    std::string expected;
    for (int i = 0; i < 33; ++i) expected += " the";
    EXPECT_EQ(text, expected);

    const auto chunks = chunkFeeds();
    ASSERT_EQ(chunks.size(), 33u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        const bool restart = i == 0 || i == 31;
        EXPECT_EQ(chunks[i].ids, withRows(restart ? livePrompt_ : Ids{125'014}, 12));
        // A restart is a fresh conversation; otherwise the feed continues the one before.
        EXPECT_EQ(chunks[i].step, restart ? 0u : i == 32 ? 2u : 2 * i);
    }
    EXPECT_EQ(model_->count(Kind::reset), 2u);
}

TEST_F(LFM3AudioManagerLiveTest, ChunksStopAtTheirCapsAndTheFinalChunkAtItsStopIds) {
    // Never an end id: 48 ids per chunk, 96 in the final one, each fed back (the last one chosen is
    // dropped).
    replyPerChunk([](std::size_t, std::size_t) { return 300; });
    manager_->startLiveTranscription();
    manager_->appendLiveAudio(audio(firstChunk + 3'000));
    auto feeds = model_->feeds();
    EXPECT_EQ(feeds.size(), 1u + 48u);
    manager_->finishLiveTranscription();
    feeds = model_->feeds();
    ASSERT_EQ(feeds.size(), 1u + 48u + 1u + 96u);
    const auto& final = feeds[49];
    EXPECT_TRUE(final.mixed);
    EXPECT_EQ(final.ids.front(), 125'014);
    EXPECT_EQ(final.suppress, finalSuppress);
    EXPECT_EQ(feeds.back().suppress, finalSuppress);

    // Ids that stop the final chunk are not part of the text; the end of text stops it too; any
    // other id is text.
    const std::string stopped = "hello world world";
    const std::string through = stopped + tokenizer_->decode(Ids{301}, true) + " world";
    struct Case {
        std::int32_t stop;
        std::string text;
    };
    for (const Case& c : {Case{124'900, stopped}, Case{124'895, stopped}, Case{124'899, stopped},
                          Case{125'014, stopped}, Case{301, through}}) {
        SCOPED_TRACE(c.stop);
        model_->clear();
        replyPerChunk([&](std::size_t chunk, std::size_t step) {
            if (chunk == 0) return step == 0 ? word(" hello") : 125'014;
            return step == 2 ? c.stop : step == 4 ? 125'014 : word(" world");
        });
        manager_->startLiveTranscription();
        manager_->appendLiveAudio(audio(firstChunk + 3'000));
        EXPECT_EQ(manager_->finishLiveTranscription(), c.text);
    }
}

TEST_F(LFM3AudioManagerLiveTest, AnEmptyFinalChunkFeedsOnlyItsPendingIds) {
    replyPerChunk([&](std::size_t, std::size_t step) { return step == 0 ? word(" hello") : 125'014; });
    manager_->startLiveTranscription();
    manager_->appendLiveAudio(audio(firstChunk));
    // Every sample is in a whole frame already: the final chunk has no frames and no audio rows.
    EXPECT_EQ(manager_->finishLiveTranscription(), "hello hello");
    const auto chunks = chunkFeeds();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].ids, Ids{125'014});
    EXPECT_EQ(chunks[1].rows, 0);
    EXPECT_EQ(chunks[1].suppress, finalSuppress);
}

TEST_F(LFM3AudioManagerLiveTest, AppendsReturnTheWholeUntrimmedTextAndFinishTrimsIt) {
    replyPerChunk([&](std::size_t chunk, std::size_t step) {
        if (step > 0) return 125'014;
        return chunk == 0 ? word(" hello") : chunk == 1 ? word(" world") : word("\n");
    });
    manager_->startLiveTranscription();
    EXPECT_EQ(manager_->appendLiveAudio(audio(firstChunk)), " hello");
    EXPECT_EQ(manager_->liveTranscript(), " hello");
    EXPECT_EQ(manager_->appendLiveAudio(audio(nextChunk)), " hello world");
    EXPECT_EQ(manager_->finishLiveTranscription(), "hello world");
    EXPECT_EQ(manager_->liveTranscript(), "");
}

TEST_F(LFM3AudioManagerLiveTest, EachOperationInEachSessionState) {
    const std::string noSession =
        "No LFM3-Audio live transcription session; call startLiveTranscription() first";
    const std::string active = "A LFM3-Audio live transcription session is active; finish it first";
    // No session.
    EXPECT_EQ(lfm3Failure([&] { manager_->appendLiveAudio(audio(100)); }), noSession);
    EXPECT_EQ(lfm3Failure([&] { manager_->finishLiveTranscription(); }), noSession);
    EXPECT_EQ(manager_->liveTranscript(), "");
    manager_->cancelLiveTranscription();
    EXPECT_EQ(model_->calls().size(), 0u);

    // A start whose function load fails leaves none open.
    model_->failPrepares = 1;
    EXPECT_THROW(manager_->startLiveTranscription(), std::runtime_error);
    EXPECT_EQ(lfm3Failure([&] { manager_->appendLiveAudio(audio(100)); }), noSession);

    // Open: a second start fails and the first stays open.
    manager_->startLiveTranscription();
    EXPECT_EQ(lfm3Failure([&] { manager_->startLiveTranscription(); }), active);
    EXPECT_EQ(manager_->appendLiveAudio(audio(100)), "");
    EXPECT_EQ(lfm3Failure([&] { manager_->transcribe(audio(100)); }), active);
    std::vector<float> bad(10, 0.0f);
    bad[9] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(lfm3Failure([&] { manager_->appendLiveAudio(bad); }),
              "LFM3-Audio processing failed: sample 9 is not a finite number");
    EXPECT_NO_THROW(manager_->finishLiveTranscription());

    // Finished: a second finish fails; transcription and a new session work.
    EXPECT_EQ(lfm3Failure([&] { manager_->finishLiveTranscription(); }), noSession);
    EXPECT_NO_THROW(manager_->transcribe(audio(100)));
    manager_->startLiveTranscription();
    manager_->cancelLiveTranscription();
    EXPECT_EQ(lfm3Failure([&] { manager_->appendLiveAudio(audio(100)); }), noSession);
    EXPECT_NO_THROW(manager_->transcribe(audio(100)));
    manager_->startLiveTranscription();
    EXPECT_EQ(manager_->liveTranscript(), "");
    EXPECT_FALSE(manager_->requestLock().busy());
}

TEST_F(LFM3AudioManagerLiveTest, ACancelledSessionNeverComesBack) {
    replyPerChunk([&](std::size_t, std::size_t step) { return step == 0 ? word(" hello") : 125'014; });
    LFM3TestGate gate;
    gate.close();
    model_->onFeed = [&](const Call& call) {
        if (call.mixed) gate.pass();
    };
    manager_->startLiveTranscription();
    const auto samples = audio(firstChunk);
    auto running = std::async(std::launch::async, [&] { return manager_->appendLiveAudio(samples); });
    gate.waitForArrivals(1);
    auto queued = std::async(std::launch::async, [&] { return manager_->appendLiveAudio(samples); });
    manager_->requestLock().waitForWaiters(1);
    auto queuedFinish = std::async(std::launch::async, [&] { return manager_->finishLiveTranscription(); });
    manager_->requestLock().waitForWaiters(2);

    // Cancelled while one append runs and another waits; a new session opens meanwhile.
    manager_->cancelLiveTranscription();
    EXPECT_EQ(manager_->liveTranscript(), "");
    manager_->startLiveTranscription();
    gate.open();
    EXPECT_EQ(running.get(), " hello");  // its own work, not stored
    EXPECT_EQ(lfm3Failure([&] { queued.get(); }),
              "No LFM3-Audio live transcription session; call startLiveTranscription() first");
    // The old session's finish neither closes nor finishes the new one.
    EXPECT_EQ(lfm3Failure([&] { queuedFinish.get(); }),
              "No LFM3-Audio live transcription session; call startLiveTranscription() first");
    EXPECT_EQ(manager_->liveTranscript(), "");
    EXPECT_EQ(lfm3Failure([&] { manager_->startLiveTranscription(); }),
              "A LFM3-Audio live transcription session is active; finish it first");

    // The new session starts from the live prompt, a fresh conversation and a fresh encoder: the
    // scripted encoder's column 1 counts its calls since its state was zero.
    model_->clear();
    EXPECT_EQ(manager_->appendLiveAudio(samples), " hello");
    const auto calls = model_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, Kind::reset);
    EXPECT_EQ(calls[1].ids, withRows(livePrompt_, 12));
    EXPECT_EQ(calls[1].column1, std::vector<float>(12, 0.0f));
    EXPECT_EQ(manager_->appendLiveAudio(audio(nextChunk)), " hello hello");
    EXPECT_EQ(chunkFeeds().at(1).column1, std::vector<float>(12, 1.0f));
}

TEST_F(LFM3AudioManagerLiveTest, StartCancelAndReadingDoNotWaitForARunningTranscription) {
    model_->reply = [&](const Call& call) { return call.step == 0 ? word(" hello") : 125'014; };
    LFM3TestGate gate;
    gate.close();
    model_->onFeed = [&](const Call& call) {
        if (call.mixed) gate.pass();
    };
    auto offline = std::async(std::launch::async, [&] { return manager_->transcribe(audio(16'000)); });
    gate.waitForArrivals(1);  // the transcription holds the lock, inside its prompt feed
    ASSERT_TRUE(manager_->requestLock().busy());

    manager_->startLiveTranscription();
    EXPECT_EQ(manager_->liveTranscript(), "");
    manager_->cancelLiveTranscription();
    manager_->startLiveTranscription();
    EXPECT_TRUE(manager_->requestLock().busy());
    EXPECT_EQ(model_->count(Kind::prepare), 2u);  // both starts prepared while the request ran

    // The transcription checked for a session only when it began: it goes on to its end.
    gate.open();
    EXPECT_EQ(offline.get().text, "hello");
    EXPECT_EQ(manager_->appendLiveAudio(audio(firstChunk)), " hello");
    EXPECT_EQ(chunkFeeds().back().ids, withRows(livePrompt_, 12));
    EXPECT_EQ(manager_->finishLiveTranscription(), "hello");  // the final feed (step 2) ends the text
}

// A transcription that took its place in the queue before a session opened keeps it: it runs, and the
// session's first append after it, so its reset never falls inside the session's conversation.
TEST_F(LFM3AudioManagerLiveTest, ATranscriptionQueuedBeforeASessionOpensRunsBeforeTheSessionsAppends) {
    model_->reply = [&](const Call& call) { return call.step == 0 ? word(" hello") : 125'014; };
    LFM3TestGate gate;
    gate.close();
    model_->onFeed = [&](const Call& call) {
        if (call.mixed) gate.pass();
    };
    auto first = std::async(std::launch::async, [&] { return manager_->transcribe(audio(16'000)); });
    gate.waitForArrivals(1);  // the first transcription holds the lock
    auto queued = std::async(std::launch::async, [&] { return manager_->transcribe(audio(16'000)); });
    manager_->requestLock().waitForWaiters(1);
    manager_->startLiveTranscription();
    const auto samples = audio(firstChunk);
    auto append = std::async(std::launch::async, [&] { return manager_->appendLiveAudio(samples); });
    manager_->requestLock().waitForWaiters(2);
    gate.open();
    EXPECT_EQ(first.get().text, "hello");
    EXPECT_EQ(queued.get().text, "hello");
    EXPECT_EQ(append.get(), " hello");

    const auto feeds = chunkFeeds();
    ASSERT_EQ(feeds.size(), 3u);
    EXPECT_NE(feeds[1].ids, withRows(livePrompt_, 12));
    EXPECT_EQ(feeds[2].ids, withRows(livePrompt_, 12));
}

TEST_F(LFM3AudioManagerLiveTest, AFailedAppendLeavesTheSessionAsItWas) {
    replyPerChunk([&](std::size_t chunk, std::size_t step) {
        if (chunk == 1) throw std::runtime_error("model failed");
        return step == 0 ? word(" hello") : 125'014;
    });
    manager_->startLiveTranscription();
    EXPECT_EQ(manager_->appendLiveAudio(audio(firstChunk)), " hello");
    EXPECT_THROW(manager_->appendLiveAudio(audio(nextChunk)), std::runtime_error);
    EXPECT_EQ(manager_->liveTranscript(), " hello");
    EXPECT_FALSE(manager_->requestLock().busy());
    // The same chunk again, now answered: it continues after the first chunk.
    replyPerChunk([&](std::size_t, std::size_t step) { return step == 0 ? word(" world") : 125'014; });
    model_->clear();
    EXPECT_EQ(manager_->appendLiveAudio(audio(nextChunk)), " hello world");
    EXPECT_EQ(chunkFeeds().at(0).ids, withRows(Ids{125'014}, 12));
}

}  // namespace
}  // namespace aurelon
