// The end-of-utterance recogniser used from several threads and through the common interface: one
// drain at a time, callbacks that call back in, failed windows that change nothing.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "aurelon/asr/parakeet/streaming/eou/EouManagerTestSupport.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLModelError.h"

namespace aurelon::eoutest {
namespace {

using StreamingEouAsrManagerConcurrencyTest = EouManagerTest;

TEST_F(StreamingEouAsrManagerConcurrencyTest, OffersTheSideInterfacesThroughTheCommonOne) {
    std::unique_ptr<StreamingAsrManager> engine = std::make_unique<StreamingEouAsrManager>(
        StreamingEouAsrManager::defaultModelConfiguration(), StreamingChunkSize::ms320);
    EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (630ms)");
    te::ModelSetOptions options;
    options.chunkSize = te::ChunkSize::ms320;
    dynamic_cast<StreamingEouAsrManager&>(*engine).loadModels(set(options));
    std::vector<std::string> partials;
    engine->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    engine->appendAudio(
        *te::pcmBuffer(te::spell(te::ChunkSize::ms320, frames(20, {{2, hello}, {9, world}}))));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), "hello world");
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));

    auto* times = dynamic_cast<StreamingAsrTokenTimestampProvider*>(engine.get());
    auto* raw = dynamic_cast<StreamingAsrRawTokenProvider*>(engine.get());
    auto* ends = dynamic_cast<StreamingAsrEouProvider*>(engine.get());
    ASSERT_TRUE(times && raw && ends);
    EXPECT_EQ(times->getTokenTimestampsMs(), (std::vector<std::int64_t>{160, 720}));
    EXPECT_EQ(raw->getRawTokenStrings(), (std::vector<std::string>{kMarker + "hello", kMarker + "world"}));
    EXPECT_TRUE(ends->getEouTimestampsMs().empty());
    EXPECT_EQ(engine->finish(), "hello world");
    engine->reset();
    engine->cleanup();
}

TEST_F(StreamingEouAsrManagerConcurrencyTest, TwoConcurrentDrainsDecodeEachWindowOnce) {
    // 63 windows with tokens spread over them and the call count in the last.
    const auto audio =
        te::spell(te::ChunkSize::ms160, frames(128, {{3, hello}, {40, world}, {77, bang}, {124, calls}}));
    auto manager = loaded(te::ChunkSize::ms160);
    std::latch started(1);
    bool once = false;
    manager->setPartialCallback([&](const std::string&) {
        if (!once) started.count_down();  // the first drain is under way
        once = true;
    });
    manager->appendAudio(*te::pcmBuffer(audio));
    testing::streaming::drainThreeAtOnce(*manager, started);
    const auto statistics = manager->statistics();
    EXPECT_EQ(statistics.windows, 63);
    EXPECT_EQ(statistics.encoderCalls, 63);
    EXPECT_EQ(manager->getRawTokenStrings(),
              (std::vector<std::string>{kMarker + "hello", kMarker + "world", "!", kMarker + "w62"}));
    EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{120, 1600, 3080, 4960}));
}

TEST_F(StreamingEouAsrManagerConcurrencyTest, CallbacksMayCallBackIn) {
    auto manager = loaded(te::ChunkSize::ms160);
    const auto more = te::spell(te::ChunkSize::ms160, frames(4, {{0, world}}));
    int calls = 0;
    manager->setPartialCallback([&](const std::string& text) {
        ++calls;
        EXPECT_EQ(manager->getPartialTranscript(), text);
        EXPECT_FALSE(manager->getTokenTimestampsMs().empty());
        EXPECT_EQ(manager->statistics().windows, calls == 1 ? 1 : 3);
        if (calls == 1) manager->appendAudio(*te::pcmBuffer(more));  // picked up by the running drain
    });
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(4, {{0, hello}})));
    EXPECT_EQ(manager->getPartialTranscript(), "hello world");
    EXPECT_EQ(calls, 2);

    // A reset from the callback takes effect between windows: the drain finds nothing left.
    manager->setPartialCallback([&](const std::string&) { manager->reset(); });
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(16, {{1, bang}})));
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->statistics().windows, 5);
}

// process() and processBufferedAudio() from a callback append and return; the running drain decodes
// the audio (they used to wait for that drain, which was waiting for the callback). finish() from a
// callback is refused rather than left to wait on itself.
TEST_F(StreamingEouAsrManagerConcurrencyTest, ADrainAskedForFromACallbackDoesNotWaitForItself) {
    auto manager = loaded(te::ChunkSize::ms160);
    const auto more = te::spell(te::ChunkSize::ms160, frames(4, {{0, world}}));
    int calls = 0;
    bool finishRefused = false;
    manager->setPartialCallback([&](const std::string&) {
        ++calls;
        if (calls == 1) manager->process(*te::pcmBuffer(more));
        if (calls == 2) manager->processBufferedAudio();
        if (calls == 2) {
            try {
                manager->finish();
            } catch (const ASRError&) {
                finishRefused = true;
            }
        }
    });
    feed(*manager, te::spell(te::ChunkSize::ms160, frames(4, {{0, hello}})));
    EXPECT_EQ(manager->getPartialTranscript(), "hello world");
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(finishRefused);
    EXPECT_EQ(manager->finish(), "hello world");
}

// A window whose joint fails after emitting a token, in a set that fails on the poisoned tone, and
// the same audio in a set where that tone is an ordinary token.
TEST_F(StreamingEouAsrManagerConcurrencyTest, AFailedWindowChangesNothingAndIsDecodedAgain) {
    te::ModelSetScript healthy = standardScript();
    healthy.symbols[failJoint] = te::Symbol::token(105);
    healthy.pieces[105] = kMarker + "again";
    const fs::path healthySet = set({}, healthy, "healthy");
    // Window 4 (frames 8 and 9): "world", then the poisoned tone.
    const auto audio =
        te::spell(te::ChunkSize::ms160, frames(30, {{1, hello}, {8, world}, {9, failJoint}, {12, bang}}));

    StreamingEouAsrManager unfailed;
    unfailed.loadModels(healthySet);
    feed(unfailed, audio);
    const auto expectedTimes = unfailed.getTokenTimestampsMs();
    const auto expectedRaw = unfailed.getRawTokenStrings();
    const std::string expectedText = unfailed.finish();
    EXPECT_EQ(expectedText, "hello world again!");

    auto manager = loaded(te::ChunkSize::ms160);
    append(*manager, audio);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_THROW(manager->processBufferedAudio(), platform::coreml::MLModelError);
        // Windows 0 to 3 are in; window 4 left no token, time, count or audio behind, so the retry
        // fails on the very same window.
        EXPECT_EQ(manager->statistics().windows, 4);
        EXPECT_EQ(manager->statistics().encoderCalls, 5 + attempt);
        EXPECT_EQ(manager->getRawTokenStrings(), (std::vector<std::string>{kMarker + "hello"}));
        EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{40}));
    }
    // The same window decoded by the healthy set: installing it empties the pending audio, so the
    // stream is given again from the failed window on. Had the failed window advanced the counters
    // or kept its token, the times and the transcript would differ.
    manager->loadModels(healthySet);
    feed(*manager, std::vector<float>(audio.begin() + 4 * 1280, audio.end()));
    EXPECT_EQ(manager->getTokenTimestampsMs(), expectedTimes);
    EXPECT_EQ(manager->getRawTokenStrings(), expectedRaw);
    EXPECT_EQ(manager->finish(), expectedText);
}

TEST_F(StreamingEouAsrManagerConcurrencyTest, AFailingEncoderLeavesTheStreamForTheNextDrain) {
    auto manager = loaded(te::ChunkSize::ms160, 0);
    // The poisoned encoder tone sits in frame 7: window 2 sees it ahead, window 3 decodes it.
    append(*manager, te::spell(te::ChunkSize::ms160, frames(12, {{0, hello}, {2, eou}, {7, failEncoder}})));
    EXPECT_THROW(manager->processBufferedAudio(), platform::coreml::MLModelError);
    EXPECT_EQ(manager->statistics().windows, 2);
    EXPECT_TRUE(manager->eouDetected());  // window 1 confirmed at once
    EXPECT_EQ(manager->getEouTimestampsMs(), (std::vector<std::int64_t>{160}));
    EXPECT_THROW(manager->finish(), platform::coreml::MLModelError);
    EXPECT_EQ(manager->getPartialTranscript(), "hello");  // finish failed before it emptied anything
}

}  // namespace
}  // namespace aurelon::eoutest
