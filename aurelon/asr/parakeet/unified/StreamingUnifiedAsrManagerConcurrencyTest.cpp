// The unified recogniser used from several threads and through the common interface: one drain at a
// time, callbacks that call back in, appends that never wait, cancellation between windows.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/UnifiedManagerTestSupport.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon::unifiedtest {
namespace {

using StreamingUnifiedAsrManagerConcurrencyTest = UnifiedManagerTest;

TEST_F(StreamingUnifiedAsrManagerConcurrencyTest, ServesTheCommonInterface) {
    const auto config = UnifiedConfig::parakeetUnified640ms();
    std::unique_ptr<StreamingAsrManager> engine =
        std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
    EXPECT_EQ(engine->displayName(), "Parakeet Unified 0.6B (640ms)");
    dynamic_cast<StreamingUnifiedAsrManager&>(*engine).loadModels(set(config));
    std::vector<std::string> partials;
    engine->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    engine->appendAudio(*testing::streaming::pcmBuffer(spell(24, {{2, hello}, {12, world}})));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), "hello world");
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));
    EXPECT_EQ(engine->finish(), "hello world");
    engine->reset();
    EXPECT_EQ(engine->getPartialTranscript(), "");
    engine->cleanup();
    EXPECT_THROW(engine->processBufferedAudio(), ASRError);
}

TEST_F(StreamingUnifiedAsrManagerConcurrencyTest, TwoConcurrentDrainsDecodeEachWindowOnce) {
    auto manager = loaded();
    std::latch started(1);
    bool once = false;
    manager->setPartialTranscriptCallback([&](const std::string&) {
        if (!once) started.count_down();  // the first drain is under way
        once = true;
    });
    append(*manager, spell(60, {{1, he}, {2, llo}, {30, world}, {55, bang}}));
    testing::streaming::drainThreeAtOnce(*manager, started);
    EXPECT_EQ(manager->getPartialTranscript(), "hello world!");
    EXPECT_EQ(manager->processedChunks(), 29);  // windows ending 5120, 7680, ... 76800
    EXPECT_EQ(manager->statistics().windows, 29);
}

TEST_F(StreamingUnifiedAsrManagerConcurrencyTest, CallbacksMayCallBackIn) {
    auto manager = loaded();
    std::vector<std::string> seen;
    bool refused = false;
    manager->setEncoderOutputCallback([&](const auto&, auto, std::int64_t) {
        // A drain asked for from inside the running one returns at once; finish is refused.
        manager->processBufferedAudio();
        try {
            manager->finish();
        } catch (const ASRError&) {
            refused = true;
        }
    });
    manager->setPartialTranscriptCallback([&](const std::string& text) {
        seen.push_back(text + "|" + manager->getPartialTranscript());
        // Appending from the callback feeds the running drain: the world arrives while hello decodes.
        if (text == "he") append(*manager, spell(6, {{2, world}}));
        // An append from another thread does not wait for the drain in progress.
        std::thread other([&] { append(*manager, std::vector<float>(10, 0.0f)); });
        other.join();
    });
    feed(*manager, spell(6, {{2, he}, {4, llo}}));
    EXPECT_TRUE(refused);
    EXPECT_EQ(seen, (std::vector<std::string>{"he|he", "hello|hello", "hello world|hello world"}));

    // reset() from a callback: the stream ends after the window that called it.
    manager->reset();
    manager->setEncoderOutputCallback({});
    manager->setPartialTranscriptCallback([&](const std::string&) { manager->reset(); });
    feed(*manager, spell(12, {{2, he}, {8, world}}));
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->processedChunks(), 0);
}

TEST_F(StreamingUnifiedAsrManagerConcurrencyTest, TheEncoderOutputCallbackMayResetOrCleanUpButNotLoad) {
    const auto models = set();
    auto manager = loaded();
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });

    // A load from the callback would wait for its own window: refused, and the window goes on.
    std::vector<std::string> refusals;
    manager->setEncoderOutputCallback([&](const auto&, auto, std::int64_t) {
        try {
            manager->loadModels(models);
        } catch (const ASRError& error) {
            refusals.push_back(error.detail());
        }
    });
    feed(*manager, spell(6, {{2, he}}));
    EXPECT_EQ(manager->getPartialTranscript(), "he");
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals.front(), "Models cannot be loaded from inside the encoder-output callback");

    // reset() from the callback takes the place of that window's decoding: "world" is never decoded,
    // and the stream starts afresh.
    manager->reset();
    partials.clear();
    manager->setEncoderOutputCallback([&](const auto&, auto, std::int64_t) { manager->reset(); });
    feed(*manager, spell(12, {{2, world}, {8, world}}));
    EXPECT_TRUE(partials.empty());
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_TRUE(manager->accumulatedTokenIds().empty());
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    manager->setEncoderOutputCallback({});
    feed(*manager, spell(6, {{2, he}}));
    EXPECT_EQ(manager->finish(), "he");

    // cleanup() from the callback: the models go when the window ends, and the drain ends quietly.
    manager->reset();
    manager->setEncoderOutputCallback([&](const auto&, auto, std::int64_t) { manager->cleanup(); });
    feed(*manager, spell(6, {{2, he}}));
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->encoderModel(), nullptr);
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
}

TEST_F(StreamingUnifiedAsrManagerConcurrencyTest, ResetsFromAnotherThreadLandBetweenWindows) {
    auto manager = loaded();
    std::latch started(1);
    bool once = false;
    manager->setPartialTranscriptCallback([&](const std::string&) {
        if (!once) started.count_down();
        once = true;
    });
    append(*manager, spell(80, {{1, he}, {2, llo}, {40, world}, {70, bang}}));
    std::thread drain([&] { manager->processBufferedAudio(); });
    started.wait();
    // Each reset waits for the window in flight and empties the stream; the drain then finds nothing.
    for (int i = 0; i < 20; ++i) manager->reset();
    drain.join();
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->getPartialTranscript(), "");
    manager->setPartialTranscriptCallback({});
    append(*manager, spell(10, {{2, world}}));
    EXPECT_EQ(manager->finish(), "world");
}

TEST_F(StreamingUnifiedAsrManagerConcurrencyTest, AStopRequestEndsADrainBetweenWindows) {
    auto manager = loaded();
    std::stop_source stop;
    manager->setPartialTranscriptCallback([&](const std::string&) { stop.request_stop(); });
    append(*manager, spell(12, {{2, he}, {8, world}}));
    EXPECT_THROW(manager->processBufferedAudio(stop.get_token()), platform::dispatch::CancellationError);
    EXPECT_EQ(manager->getPartialTranscript(), "he");
    EXPECT_EQ(manager->processedChunks(), 2);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getPartialTranscript(), "he world");
}

}  // namespace
}  // namespace aurelon::unifiedtest
