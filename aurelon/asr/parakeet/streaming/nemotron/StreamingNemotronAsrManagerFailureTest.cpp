// A failing chunk changes nothing: the same chunk runs again on the next call and, once it succeeds,
// the stream reads as if it had never failed. Cancellation between chunks.

#include <gtest/gtest.h>

#include <stop_token>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronManagerTestSupport.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLModelError.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon::nemotrontest {
namespace {

using StreamingNemotronAsrManagerFailureTest = NemotronManagerTest;

struct Transcript {
    std::string text;
    std::vector<TokenTiming> timings;
    std::vector<EncoderCall> calls;
};

TEST_F(StreamingNemotronAsrManagerFailureTest, AChunkThatFailedOnceAndRanAgainReadsAsIfItNeverFailed) {
    // Chunk 2 (frames 14 to 20) holds the encoder's call count, which shows any cache that moved.
    const auto audio = spell(35, {{1, hello}, {8, world}, {13, more}, {15, calls}, {20, pair}, {30, bang}});
    Transcript unfailed;
    {
        auto manager = loaded();
        feed(*manager, audio);
        unfailed.timings = manager->getTokenTimings();
        unfailed.text = manager->finish();
        unfailed.calls = encoderCalls.calls();
    }
    EXPECT_EQ(unfailed.text, "hello world more w3 two tokens!");

    encoderCalls.clear();
    auto manager = loaded();
    int seen = 0;
    auto record = encoderCalls.callback();
    manager->setEncoderOutputCallback([&](const auto& outputs, auto range, std::int64_t base) {
        // The third chunk fails once, after its encoder ran and before its frames are decoded.
        if (++seen == 3) throw std::runtime_error("interrupted");
        record(outputs, range, base);
    });
    append(*manager, audio);
    EXPECT_THROW(manager->processBufferedAudio(), std::runtime_error);
    EXPECT_EQ(manager->processedChunks(), 2);
    EXPECT_EQ(manager->getPartialTranscript(), "hello world more");
    EXPECT_EQ(manager->statistics().encoderCalls, 3);
    EXPECT_EQ(manager->statistics().chunks, 2);

    manager->processBufferedAudio();  // the same chunk again, then the rest
    EXPECT_EQ(manager->getTokenTimings(), unfailed.timings);
    EXPECT_EQ(manager->finish(), unfailed.text);
    const auto calls = encoderCalls.calls();
    ASSERT_EQ(calls.size(), unfailed.calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].base, unfailed.calls[i].base);
        EXPECT_EQ(calls[i].cacheLen, unfailed.calls[i].cacheLen);
        EXPECT_EQ(calls[i].channel, unfailed.calls[i].channel);
        EXPECT_EQ(calls[i].time, unfailed.calls[i].time);
        EXPECT_EQ(calls[i].carriedTone, unfailed.calls[i].carriedTone);
    }
    EXPECT_EQ(calls[2].carriedTone, more);
}

// A joint that fails after the chunk already emitted a token, in a set that fails on the poisoned tone,
// and the same audio in a set where that tone is an ordinary token.
TEST_F(StreamingNemotronAsrManagerFailureTest, ATokenBeforeAFailureInTheSameChunkIsNotKept) {
    const fs::path healthySet = set({}, healthyScript(), "healthy");
    // Chunk 2: "more" on frame 15, then the poisoned tone on frame 17.
    const auto audio = spell(28, {{1, hello}, {8, world}, {15, more}, {17, failJoint}, {22, bang}});
    StreamingNemotronAsrManager unfailed(std::nullopt, NemotronChunkSize::ms560);
    unfailed.loadModels(healthySet);
    feed(unfailed, audio);
    const auto expectedTimings = unfailed.getTokenTimings();
    const std::string expectedText = unfailed.finish();
    EXPECT_EQ(expectedText, "hello world more fine!");

    auto manager = loaded();
    append(*manager, audio);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_THROW(manager->processBufferedAudio(), platform::coreml::MLModelError);
        EXPECT_EQ(manager->getPartialTranscript(), "hello world");
        EXPECT_EQ(manager->getTokenTimings().size(), 2u);
        EXPECT_EQ(manager->processedChunks(), 2);
        EXPECT_EQ(manager->statistics().encoderCalls, 3 + attempt);
    }
    // finish() fails on the same chunk and empties nothing.
    EXPECT_THROW(manager->finish(), platform::coreml::MLModelError);
    EXPECT_EQ(manager->getPartialTranscript(), "hello world");
    // The healthy set takes over the pending audio (a load keeps it) and reads the chunk as the unfailed
    // run did: same times, no token twice.
    manager->loadModels(healthySet);
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getTokenTimings(), expectedTimings);
    EXPECT_EQ(manager->finish(), expectedText);
}

TEST_F(StreamingNemotronAsrManagerFailureTest, AFailingEncoderLeavesTheChunkForTheNextCall) {
    auto manager = loaded();
    append(*manager, spell(14, {{2, hello}, {9, failEncoder}}));
    EXPECT_THROW(manager->processBufferedAudio(), platform::coreml::MLModelError);
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_THROW(manager->processBufferedAudio(), platform::coreml::MLModelError);
    EXPECT_EQ(manager->processedChunks(), 1);
    manager->loadModels(set({}, healthyScript(), "healthy"));
    EXPECT_EQ(manager->finish(), "hello also");
}

TEST_F(StreamingNemotronAsrManagerFailureTest, AnEncoderOutputOfAnotherShapeIsRefusedClearly) {
    tn::ModelSetOptions options;
    options.encoded = tn::EncodedOutput::batchOfTwo;
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    manager.loadModels(set(options, standardScript(), "batch-of-two"));  // the probe sees non-zero values
    append(manager, spell(7, {{1, hello}}));
    try {
        manager.processBufferedAudio();
        FAIL() << "decoded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error.detail(), "Unexpected encoder output shape [2, 16, 7]");
    }
    EXPECT_EQ(manager.processedChunks(), 0);
    EXPECT_EQ(manager.statistics().encoderCalls, 1);
}

TEST_F(StreamingNemotronAsrManagerFailureTest, CancellationStopsBetweenChunks) {
    auto manager = loaded();
    append(*manager, spell(21, {{1, hello}, {8, world}, {15, bang}}));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(manager->processBufferedAudio(stopped.get_token()), platform::dispatch::CancellationError);
    EXPECT_THROW(manager->finish(stopped.get_token()), platform::dispatch::CancellationError);
    EXPECT_EQ(manager->processedChunks(), 0);

    // A stop asked for while the first chunk runs ends the loop after that chunk.
    std::stop_source stop;
    manager->setPartialCallback([&](const std::string&) { stop.request_stop(); });
    EXPECT_THROW(manager->processBufferedAudio(stop.get_token()), platform::dispatch::CancellationError);
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getPartialTranscript(), "hello world!");
}

}  // namespace
}  // namespace aurelon::nemotrontest
