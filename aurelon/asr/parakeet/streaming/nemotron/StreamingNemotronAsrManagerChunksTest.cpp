// The chunk loop of the English Nemotron recogniser: whole chunks, the padded tail, carried mel
// frames and caches, token timings and the callbacks.

#include <gtest/gtest.h>

#include <tuple>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronManagerTestSupport.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"

namespace aurelon::nemotrontest {
namespace {

using StreamingNemotronAsrManagerChunksTest = NemotronManagerTest;

TEST_F(StreamingNemotronAsrManagerChunksTest, RunsWholeChunksAndPadsTheRestAtFinish) {
    auto manager = loaded(tn::Tier::ms560);
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // Three and a half chunks of 560 ms (seven frames each).
    auto audio = spell(25, {{1, hello}, {9, world}, {16, bang}, {23, pair}});
    audio.resize(31'360);
    feed(*manager, audio);
    EXPECT_EQ(manager->processedChunks(), 3);
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world", "hello world!"}));
    EXPECT_EQ(manager->getPartialTranscript(), "hello world!");

    const auto [text, timings] = manager->finishWithTokenTimings();
    EXPECT_EQ(text, "hello world! two tokens");
    EXPECT_EQ(pieces(timings), (std::vector<std::string>{kMarker + "hello", kMarker + "world", "!",
                                                         kMarker + "two", kMarker + "tokens"}));
    const std::vector<double> expected{1 * 0.08, 9 * 0.08, 16 * 0.08, 23 * 0.08, 23 * 0.08};
    ASSERT_EQ(timings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(timings[i].startTime, expected[i]);
        EXPECT_DOUBLE_EQ(timings[i].endTime, expected[i] + 0.08);
    }
    EXPECT_EQ(manager->processedChunks(), 4);
    EXPECT_EQ(manager->lastFinishTokenTimings(), timings);
    EXPECT_TRUE(manager->getTokenTimings().empty());
    const auto calls = encoderCalls.calls();
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].base, 7 * static_cast<std::int64_t>(i));
        EXPECT_EQ(calls[i].range, (StreamingNemotronAsrManager::FrameRange{0, 7}));
    }
    // Only the first chunk after the reset has columns nothing was written to (its cache area): the
    // tail went to the encoder as a whole chunk, zeros included.
    EXPECT_EQ(calls[0].zeroColumns, 9);
    EXPECT_EQ(calls[3].zeroColumns, 0);

    // Nothing left: a second finish runs no chunk and has nothing to say.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_TRUE(manager->lastFinishTokenTimings().empty());
    EXPECT_EQ(encoderCalls.calls().size(), 4u);
}

// However the audio arrives, as one long append or in pieces of any size drained as they come, the
// same chunks decode the same tokens at the same times.
TEST_F(StreamingNemotronAsrManagerChunksTest, PiecesOfAnySizeDecodeAsOneLongAppend) {
    // Nine whole chunks of 560 ms and not a sample more: a sample lost or gained on the way would
    // leave a tail for finish to pad into a tenth chunk.
    const auto audio = spell(63, {{1, hello}, {15, world}, {16, bang}, {30, more}, {44, pair}, {58, hello}});
    struct Outcome {
        std::int64_t chunksBeforeFinish = 0;
        std::int64_t chunks = 0;
        std::string partial;
        std::string text;
        std::vector<TokenTiming> timings;
    };
    const auto audio48k = testing::streaming::atRate(audio, 48000);
    const auto run = [&](std::size_t piece, double rate = 16000) {
        auto manager = loaded(tn::Tier::ms560);
        const auto& input = rate == 16000 ? audio : audio48k;
        if (piece == 0)
            testing::streaming::feedSamples(*manager, input, rate);
        else
            testing::streaming::feedInPieces(*manager, input, piece, rate);
        Outcome outcome{manager->processedChunks(), 0, manager->getPartialTranscript(), {}, {}};
        std::tie(outcome.text, outcome.timings) = manager->finishWithTokenTimings();
        outcome.chunks = manager->processedChunks();
        return outcome;
    };
    const Outcome whole = run(0);
    EXPECT_EQ(whole.chunksBeforeFinish, 9);
    EXPECT_EQ(whole.chunks, 9);
    EXPECT_EQ(whole.partial, "hello world! more two tokens hello");
    EXPECT_EQ(whole.text, "hello world! more two tokens hello");
    EXPECT_EQ(startTimes(whole.timings), (std::vector<double>{1 * 0.08, 15 * 0.08, 16 * 0.08, 30 * 0.08,
                                                              44 * 0.08, 44 * 0.08, 58 * 0.08}));
    for (const std::size_t piece : testing::streaming::kPieceSizes) {
        SCOPED_TRACE(piece);
        const Outcome pieces = run(piece);
        EXPECT_EQ(pieces.chunksBeforeFinish, whole.chunksBeforeFinish);
        EXPECT_EQ(pieces.chunks, whole.chunks);
        EXPECT_EQ(pieces.partial, whole.partial);
        EXPECT_EQ(pieces.text, whole.text);
        EXPECT_EQ(pieces.timings, whole.timings);
    }
    // At 48 kHz the buffers are resampled as one signal: pieces of any size (a single frame gives a
    // third of a sample) decode as the whole signal does, and that as the audio at 16 kHz.
    const Outcome whole48k = run(0, 48000);
    EXPECT_EQ(whole48k.text, whole.text);
    EXPECT_EQ(whole48k.timings, whole.timings);
    for (const std::size_t piece : testing::streaming::kPieceSizesAt48k) {
        SCOPED_TRACE(testing::Message() << piece << " frames at 48 kHz");
        const Outcome pieces = run(piece, 48000);
        EXPECT_EQ(pieces.chunksBeforeFinish, whole48k.chunksBeforeFinish);
        EXPECT_EQ(pieces.chunks, whole48k.chunks);
        EXPECT_EQ(pieces.text, whole48k.text);
        EXPECT_EQ(pieces.timings, whole48k.timings);
    }
}

TEST_F(StreamingNemotronAsrManagerChunksTest, FinishPadsOneSampleToAWholeChunk) {
    auto manager = loaded(tn::Tier::ms2240);
    append(*manager, {0.25f});
    EXPECT_EQ(manager->finish(), "");
    const auto calls = encoderCalls.calls();
    ASSERT_EQ(calls.size(), 1u);
    // 35,839 zeros after the sample: every chunk column holds a real log-mel value (one sample alone
    // would have left 223 of them empty).
    EXPECT_EQ(calls[0].zeroColumns, 9);
    EXPECT_EQ(calls[0].melLength, 233);
    EXPECT_EQ(calls[0].range, (StreamingNemotronAsrManager::FrameRange{0, 28}));
    EXPECT_EQ(manager->processedChunks(), 1);
}

TEST_F(StreamingNemotronAsrManagerChunksTest, FinishRunsEveryBufferedChunkBeforeTheTail) {
    auto manager = loaded(tn::Tier::ms560);
    // Appended, never processed: two full chunks and a bit.
    append(*manager, spell(16, {{2, hello}, {10, world}, {15, bang}}));
    EXPECT_EQ(manager->finish(), "hello world!");
    EXPECT_EQ(manager->processedChunks(), 3);
    EXPECT_EQ(startTimes(manager->lastFinishTokenTimings()),
              (std::vector<double>{2 * 0.08, 10 * 0.08, 15 * 0.08}));
}

TEST_F(StreamingNemotronAsrManagerChunksTest, ProcessAppendsAndRunsButAnswersNothing) {
    auto manager = loaded(tn::Tier::ms560);
    EXPECT_EQ(manager->process(*tn::pcmBuffer(spell(7, {{3, hello}}))), "");
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_EQ(pieces(manager->getTokenTimings()), (std::vector<std::string>{kMarker + "hello"}));
    EXPECT_EQ(manager->process(*tn::pcmBuffer(spell(3, {{1, world}}))), "");  // short of a chunk: waits
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->finish(), "hello world");
}

TEST_F(StreamingNemotronAsrManagerChunksTest, NothingRunsBeforeTheModelsAndTheAudioWaits) {
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    append(manager, spell(7, {{1, hello}}));
    EXPECT_EQ(manager.getPartialTranscript(), "");
    const auto notInitialized = [](const auto& operation) {
        try {
            operation();
            ADD_FAILURE() << "ran without models";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
            EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
        }
    };
    notInitialized([&] { manager.processBufferedAudio(); });
    notInitialized([&] { manager.finish(); });
    notInitialized([&] { manager.process(*tn::pcmBuffer(spell(7, {{1, world}}))); });  // not even appended
    notInitialized([&] { manager.encoderProducesNonZeroOutput(); });

    manager.loadModels(set());
    manager.setEncoderOutputCallback(encoderCalls.callback());
    manager.processBufferedAudio();
    EXPECT_EQ(manager.getPartialTranscript(), "hello");
    EXPECT_EQ(manager.processedChunks(), 1);
    EXPECT_EQ(manager.finish(), "hello");
}

TEST_F(StreamingNemotronAsrManagerChunksTest, FeedsTheEncoderItsOwnCachesBack) {
    auto manager = loaded(tn::Tier::ms560);
    feed(*manager, std::vector<float>(3 * 8'960, 0.0f));
    auto seen = encoderCalls.calls();
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Only the encoder's own outputs reach the callback, never the three caches.
        EXPECT_EQ(seen[i].outputNames, (std::vector<std::string>{"encoded"}));
        EXPECT_EQ(seen[i].cacheLen, 1 + i);
        EXPECT_EQ(seen[i].channel, i);
        EXPECT_EQ(seen[i].time, i);
        EXPECT_EQ(seen[i].melLength, 65);
        EXPECT_EQ(seen[i].mark, 2);  // the v2 encoder
    }
    // A reset starts the caches and the time base again.
    manager->reset();
    encoderCalls.clear();
    feed(*manager, spell(7, {{4, calls}}));
    seen = encoderCalls.calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].base, 0);
    EXPECT_EQ(seen[0].cacheLen, 1);
    EXPECT_EQ(seen[0].channel, 0);
    EXPECT_EQ(manager->getPartialTranscript(), "w1");
    EXPECT_EQ(startTimes(manager->getTokenTimings()), (std::vector<double>{4 * 0.08}));

    // An encoder that returns no cache length: the old one stays, the other caches move on.
    tn::ModelSetOptions options;
    options.omittedEncoderOutputs = {"cache_len_out"};
    StreamingNemotronAsrManager withoutLength(std::nullopt, NemotronChunkSize::ms560);
    withoutLength.loadModels(set(options, standardScript(), "no-cache-len"));
    EncoderCalls recorded;
    withoutLength.setEncoderOutputCallback(recorded.callback());
    feed(withoutLength, std::vector<float>(3 * 8'960, 0.0f));
    ASSERT_EQ(recorded.calls().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorded.calls()[i].cacheLen, 1);
        EXPECT_EQ(recorded.calls()[i].channel, i);
    }
}

TEST_F(StreamingNemotronAsrManagerChunksTest, CarriesTheLastMelFramesOfAChunkIntoTheNext) {
    auto manager = loaded(tn::Tier::ms560);
    // The last frame of chunk 0 holds a tone; chunk 1 ends in silence.
    feed(*manager, spell(21, {{6, more}}));
    const auto calls = encoderCalls.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].carriedTone, tn::kTones);  // zeros after the reset
    EXPECT_EQ(calls[0].zeroColumns, 9);
    EXPECT_EQ(calls[1].carriedTone, more);  // chunk 0's last frames in front of chunk 1
    EXPECT_EQ(calls[1].zeroColumns, 0);
    EXPECT_EQ(calls[2].carriedTone, tn::kTones);  // real silence
    // The carried frames are context only: the tone is decoded once, on its own frame.
    EXPECT_EQ(manager->getPartialTranscript(), "more");
    EXPECT_EQ(startTimes(manager->getTokenTimings()), (std::vector<double>{6 * 0.08}));
}

TEST_F(StreamingNemotronAsrManagerChunksTest, APartialTranscriptFollowsOnlyChunksWithTokens) {
    auto manager = loaded(tn::Tier::ms560);
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    feed(*manager, spell(7, {{0, hello}}));
    feed(*manager, spell(7, {}));  // blanks only
    feed(*manager, spell(7, {{6, repeat}}));
    EXPECT_EQ(manager->processedChunks(), 3);
    // The held pair emits until the cap of ten per frame.
    std::string again;
    for (int i = 0; i < 10; ++i) again += " again";
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello" + again}));
    // finish() empties the lists; the stream itself carries on with its time base.
    EXPECT_EQ(manager->finish(), "hello" + again);
    feed(*manager, spell(7, {{2, world}}));
    EXPECT_EQ(manager->getPartialTranscript(), "world");
    EXPECT_EQ(startTimes(manager->getTokenTimings()), (std::vector<double>{23 * 0.08}));
}

}  // namespace
}  // namespace aurelon::nemotrontest
