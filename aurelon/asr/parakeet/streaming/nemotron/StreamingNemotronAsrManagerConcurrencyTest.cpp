// The English Nemotron recogniser used from several threads and through the common interface: one
// drain at a time, callbacks that call back in, appends that never wait.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronManagerTestSupport.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"

namespace aurelon::nemotrontest {
namespace {

using StreamingNemotronAsrManagerConcurrencyTest = NemotronManagerTest;

TEST_F(StreamingNemotronAsrManagerConcurrencyTest, OffersNoSideInterfaceThroughTheCommonOne) {
    std::unique_ptr<StreamingAsrManager> engine =
        std::make_unique<StreamingNemotronAsrManager>(std::nullopt, NemotronChunkSize::ms560);
    EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(dynamic_cast<StreamingAsrTokenTimestampProvider*>(engine.get()), nullptr);
    EXPECT_EQ(dynamic_cast<StreamingAsrRawTokenProvider*>(engine.get()), nullptr);
    EXPECT_EQ(dynamic_cast<StreamingAsrEouProvider*>(engine.get()), nullptr);
    dynamic_cast<StreamingNemotronAsrManager&>(*engine).loadModels(set());
    std::vector<std::string> partials;
    engine->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    engine->appendAudio(*tn::pcmBuffer(spell(14, {{2, hello}, {9, world}})));
    engine->processBufferedAudio();
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));
    EXPECT_EQ(engine->finish(), "hello world");
    engine->reset();
    engine->cleanup();
    EXPECT_THROW(engine->processBufferedAudio(), ASRError);
}

TEST_F(StreamingNemotronAsrManagerConcurrencyTest, TwoConcurrentDrainsRunEachChunkOnce) {
    auto manager = loaded();
    std::latch started(1);
    bool once = false;
    manager->setPartialCallback([&](const std::string&) {
        if (!once) started.count_down();  // the first drain is under way
        once = true;
    });
    // Twenty chunks, the call count in the last.
    append(*manager, spell(140, {{1, hello}, {60, world}, {100, bang}, {139, calls}}));
    testing::streaming::drainThreeAtOnce(*manager, started);
    EXPECT_EQ(manager->statistics().chunks, 20);
    EXPECT_EQ(manager->statistics().encoderCalls, 20);
    EXPECT_EQ(manager->getPartialTranscript(), "hello world! w20");
    EXPECT_EQ(startTimes(manager->getTokenTimings()),
              (std::vector<double>{1 * 0.08, 60 * 0.08, 100 * 0.08, 139 * 0.08}));
}

TEST_F(StreamingNemotronAsrManagerConcurrencyTest, CallbacksMayCallBackIn) {
    auto manager = loaded();
    const auto more = spell(7, {{0, world}});
    int calls = 0;
    manager->setPartialCallback([&](const std::string& text) {
        ++calls;
        EXPECT_EQ(manager->getPartialTranscript(), text);
        EXPECT_EQ(manager->processedChunks(), calls == 1 ? 1 : 2);
        // Draining from inside the drain returns at once; the running drain picks the audio up. Ending
        // the stream from inside one of its chunks is refused.
        if (calls == 1) {
            EXPECT_EQ(manager->process(*tn::pcmBuffer(more)), "");
        } else {
            EXPECT_THROW(manager->finish(), ASRError);
        }
    });
    // Mid-chunk, with the chunk's predictions done and its decoding to come: appends and getters do not
    // wait for the chunk.
    manager->setEncoderOutputCallback([&](const auto&, auto, std::int64_t) {
        if (calls == 0) manager->appendAudio(*tn::pcmBuffer(std::vector<float>{0.0f}));
        EXPECT_EQ(manager->getTokenTimings().size(), static_cast<std::size_t>(calls));
    });
    feed(*manager, spell(7, {{0, hello}}));
    EXPECT_EQ(manager->getPartialTranscript(), "hello world");
    EXPECT_EQ(calls, 2);

    // A reset from the partial callback takes effect between chunks: the drain finds nothing left.
    manager->setPartialCallback([&](const std::string&) { manager->reset(); });
    feed(*manager, spell(14, {{1, bang}}));
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->processedChunks(), 0);
}

TEST_F(StreamingNemotronAsrManagerConcurrencyTest, AResetOrCleanupFromInsideAChunkReplacesItsCommit) {
    auto manager = loaded();
    feed(*manager, spell(7, {{1, hello}}));
    bool resetOnce = true;
    manager->setEncoderOutputCallback([&](const auto&, auto, std::int64_t) {
        if (resetOnce) manager->reset();  // would wait for its own chunk forever
        resetOnce = false;
    });
    feed(*manager, spell(14, {{1, world}, {8, bang}}));
    // The chunk that asked was dropped with the stream, and so was the audio after it.
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->processedChunks(), 0);
    feed(*manager, spell(7, {{2, calls}}));
    EXPECT_EQ(manager->getPartialTranscript(), "w1");  // fresh caches

    manager->setEncoderOutputCallback([&](const auto&, auto, std::int64_t) { manager->cleanup(); });
    feed(*manager, spell(7, {{1, world}}));
    EXPECT_TRUE(logs.contains("INFO NemotronStreaming: StreamingNemotronAsrManager resources cleaned up"));
    EXPECT_EQ(manager->getPartialTranscript(), "");
    append(*manager, spell(7, {}));
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);

    // A load from inside a chunk is refused, and the chunk with it.
    manager->loadModels(set());
    const fs::path folder = set();
    manager->setEncoderOutputCallback([&](const auto&, auto, std::int64_t) { manager->loadModels(folder); });
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
    EXPECT_EQ(manager->processedChunks(), 0);
    manager->setEncoderOutputCallback({});
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), 1);
}

}  // namespace
}  // namespace aurelon::nemotrontest
