// Loading a tier's folder: the configuration from metadata.json and its checks, the encoder choice,
// the fused model, the load-time probe, what a load keeps, reset and clean-up.

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronManagerTestSupport.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLModelError.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace aurelon::nemotrontest {
namespace {

using platform::coreml::MLComputeUnits;
using StreamingNemotronAsrManagerLoadingTest = NemotronManagerTest;

const std::string kAllZeroText =
    "Nemotron int8 encoder returned all-zero output on a load-time probe \xE2\x80\x94 the ANE program did "
    "not "
    "instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the known iPadOS "
    "cold-start "
    "failure; re-download or update the encoder model.";

// The requested size alone changes neither name nor configuration: until a folder is loaded, each
// manager reports the built-in 2240 ms.
TEST_F(StreamingNemotronAsrManagerLoadingTest, NamesItselfByTheLoadedChunkLength) {
    for (const auto size : NemotronChunkSize::allCases()) {
        StreamingNemotronAsrManager manager(std::nullopt, size);
        EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
        EXPECT_EQ(manager.config(), NemotronStreamingConfig());
        EXPECT_EQ(manager.requestedChunkSize(), size);
    }
    const auto defaults = StreamingNemotronAsrManager().mlConfiguration();
    EXPECT_EQ(defaults.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU);
    platform::coreml::MLModelConfiguration cpuOnly;
    cpuOnly.computeUnits = MLComputeUnits::cpuOnly;
    EXPECT_EQ(StreamingNemotronAsrManager(cpuOnly).mlConfiguration().computeUnits, MLComputeUnits::cpuOnly);

    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    const fs::path folder = set();
    // Cleared so that the exact comparison below sees the lines of this one load.
    logs.clear();
    manager.loadModels(folder);
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)");
    // 56 mel frames of 160 samples make 8,960 samples, which is 560 ms at 16 samples per
    // millisecond.
    EXPECT_EQ(manager.config().chunkSamples(), 8'960);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "INFO NemotronStreaming: Loading Nemotron CoreML models from " + folder.string() + "...",
                  "INFO NemotronStreaming: Loaded config: 560ms chunks, 56 mel frames",
                  "INFO NemotronStreaming: Loading encoder/encoder_int8_v2.mlmodelc",
                  "INFO NemotronStreaming: Nemotron models loaded successfully (560ms chunks).",
              }));
}

// The built-in configuration with the real cache shapes [1, 24, 70, 1024] and [1, 24, 1024, 8].
TEST_F(StreamingNemotronAsrManagerLoadingTest, AFolderWithoutMetadataKeepsTheConfiguration) {
    tn::ModelSetOptions real;
    real.tier = tn::Tier::ms2240;
    real.metadata = false;
    real.cacheChannelShape = {1, 24, 70, 1024};
    real.cacheTimeShape = {1, 24, 1024, 8};
    real.decoderHidden = 640;
    // The requested 560 ms differs from the 2240 ms set on purpose: with no metadata to read, the
    // built-in configuration has to win.
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);  // the tier does not matter
    manager.loadModels(set(real, standardScript(), "2240-without-metadata"));
    EXPECT_EQ(manager.config(), NemotronStreamingConfig());
    EXPECT_FALSE(logs.contains("Loaded config"));
    manager.setEncoderOutputCallback(encoderCalls.callback());
    // An encoder frame lasts 80 ms, so a 2240 ms chunk holds 28 and these 56 frames make two
    // chunks. Frame 30 lies in the second, where the call count carried by the caches is 2, hence
    // "w2".
    feed(manager, spell(56, {{3, hello}, {30, calls}, {40, world}}));
    EXPECT_EQ(manager.finish(), "hello w2 world");
    const auto calls = encoderCalls.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].channel, 1);  // the large caches came back once
    EXPECT_EQ(calls[1].time, 1);

    // A loaded 560 ms configuration stays too when the next folder has none.
    tn::ModelSetOptions small;
    small.metadata = false;
    StreamingNemotronAsrManager other(std::nullopt, NemotronChunkSize::ms560);
    other.loadModels(set());
    // The first load set 560 ms from its metadata; this folder has none, so the chunk length and
    // the small cache shapes must survive from that load.
    other.loadModels(set(small, standardScript(), "560-without-metadata"));
    EXPECT_EQ(other.config().chunkMs, 560);
    EXPECT_EQ(other.config().cacheChannelShape, (std::vector<std::int64_t>{1, 2, 3, 4}));
    feed(other, spell(7, {{2, hello}}));
    EXPECT_EQ(other.finish(), "hello");
}

// Checks the choice twice, by the name that is returned and logged and by the mark in the
// encoder's output, which tells which model really ran.
TEST_F(StreamingNemotronAsrManagerLoadingTest, PrefersACompleteV2Encoder) {
    struct Case {
        const char* name;
        bool older, v2, breakV2;
        const char* loaded;
        float mark;
    };
    const Case cases[] = {
        {"both", true, true, false, "encoder/encoder_int8_v2.mlmodelc", 2},
        {"older-only", true, false, false, "encoder/encoder_int8.mlmodelc", 1},
        {"v2-incomplete", true, true, true, "encoder/encoder_int8.mlmodelc", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tn::ModelSetOptions options;
        options.olderEncoder = c.older;
        options.v2Encoder = c.v2;
        const fs::path folder = set(options, standardScript(), c.name);
        // Removes one file and leaves the bundle's folder standing, so a check for the folder
        // alone would wrongly pick v2.
        if (c.breakV2) fs::remove(folder / "encoder" / "encoder_int8_v2.mlmodelc" / "coremldata.bin");
        EXPECT_EQ(StreamingNemotronAsrManager::compiledEncoderName(folder), c.loaded);
        logs.clear();
        encoderCalls.clear();
        StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
        manager.loadModels(folder);
        EXPECT_TRUE(logs.contains(std::string("INFO NemotronStreaming: Loading ") + c.loaded));
        manager.setEncoderOutputCallback(encoderCalls.callback());
        // Seven frames fill one 560 ms chunk. No token is spelled, yet the encoder runs and its
        // callback reports the mark.
        feed(manager, spell(7, {}));
        ASSERT_EQ(encoderCalls.calls().size(), 1u);
        EXPECT_EQ(encoderCalls.calls()[0].mark, c.mark);
    }
    // Neither: the older name, whose load fails.
    tn::ModelSetOptions none;
    none.v2Encoder = false;
    const fs::path folder = set(none, standardScript(), "no-encoder");
    EXPECT_EQ(StreamingNemotronAsrManager::compiledEncoderName(folder), "encoder/encoder_int8.mlmodelc");
    StreamingNemotronAsrManager manager;
    EXPECT_THROW(manager.loadModels(folder), platform::coreml::MLModelError);
}

// Runs the same audio through both decoding paths: text, timings and step counts must agree, and
// just the number of predictions may differ.
TEST_F(StreamingNemotronAsrManagerLoadingTest, UsesTheFusedModelWhenTheFolderHasOne) {
    tn::ModelSetOptions fused;
    fused.fused = true;
    // The 21 frames make three chunks of 7, with tokens at 1 and 5 in the first, 9 in the second
    // and 16 in the third, so decoder state has to carry over between chunks on both paths.
    const auto audio = spell(21, {{1, hello}, {5, pair}, {9, world}, {16, repeat}});
    std::string texts[2];
    std::vector<TokenTiming> timings[2];
    StreamingNemotronStatistics statistics[2];
    for (int withFused = 0; withFused < 2; ++withFused) {
        StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
        logs.clear();
        manager.loadModels(withFused ? set(fused) : set());
        // The index doubles as the expected count: 0 lines for the plain set and 1 for the fused
        // one.
        EXPECT_EQ(
            logs.count(
                "INFO NemotronStreaming: Loaded fused decoder_joint (B1) \xE2\x80\x94 merged inner-loop "
                "path enabled"),
            static_cast<std::size_t>(withFused));
        feed(manager, audio);
        // Statistics and timings are taken before finish() ends the stream.
        statistics[withFused] = manager.statistics();
        timings[withFused] = manager.getTokenTimings();
        texts[withFused] = manager.finish();
    }
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(timings[1], timings[0]);
    EXPECT_EQ(statistics[1].decoderSteps, statistics[0].decoderSteps);
    // One prediction per step instead of two.
    EXPECT_EQ(statistics[0].decoderCalls, 2 * statistics[0].decoderSteps);
    EXPECT_EQ(statistics[1].decoderCalls, statistics[1].decoderSteps);

    // A later set without the fused model decodes with its own two models.
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    // Loading the plain set second shows that the earlier fused model is cleared; if it stayed,
    // there would be one call per step, not two.
    manager.loadModels(set(fused));
    manager.loadModels(set());
    feed(manager, spell(7, {{1, hello}}));
    EXPECT_EQ(manager.statistics().decoderCalls, 2 * manager.statistics().decoderSteps);
}

TEST_F(StreamingNemotronAsrManagerLoadingTest, RefusesAnEncoderThatAnswersOnlyZeros) {
    tn::ModelSetOptions single;
    single.encoded = tn::EncodedOutput::singleNonZero;
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    manager.loadModels(set(single, standardScript(), "single-non-zero"));  // one value is enough
    EXPECT_TRUE(manager.encoderProducesNonZeroOutput());

    // Puts a working set and a decoded "hello" in place first, so the refused load below has
    // something it could damage.
    manager.loadModels(set());
    feed(manager, spell(7, {{1, hello}}));
    tn::ModelSetOptions zero;
    zero.encoded = tn::EncodedOutput::allZero;
    logs.clear();
    try {
        manager.loadModels(set(zero, standardScript(), "all-zero"));
        FAIL() << "loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::encoderInstantiationFailed);
        EXPECT_EQ(error.detail(), kAllZeroText);
        EXPECT_EQ(std::string(error.what()), "Encoder ANE program failed to instantiate: " + kAllZeroText);
    }
    EXPECT_FALSE(logs.contains("loaded successfully"));
    // Nothing of the refused set was installed: the stream goes on with the earlier one.
    EXPECT_TRUE(manager.encoderProducesNonZeroOutput());
    // "world" joins the earlier "hello", which shows that models and tokens both outlived the
    // refused load.
    feed(manager, spell(7, {{1, world}}));
    EXPECT_EQ(manager.finish(), "hello world");

    tn::ModelSetOptions without;
    // An encoder that lacks the output altogether is reported with its own message, apart from the
    // all-zero case.
    without.omittedEncoderOutputs = {"encoded"};
    try {
        manager.loadModels(set(without, standardScript(), "no-encoded"));
        FAIL() << "loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.detail(), "Encoder probe produced no `encoded` output");
    }
}

TEST_F(StreamingNemotronAsrManagerLoadingTest, TheProbeLeavesTheCachesAsTheyWere) {
    auto manager = loaded();
    EXPECT_TRUE(manager->encoderProducesNonZeroOutput());
    EXPECT_TRUE(manager->encoderProducesNonZeroOutput());
    // This word spells how many chunks the caches have counted. Had a probe written its caches
    // back, the number would be above 1.
    feed(*manager, spell(7, {{2, calls}}));
    EXPECT_EQ(manager->getPartialTranscript(), "w1");  // the first chunk after the load still counts 1
}

// Each refused folder is tried on a manager in mid-stream, with one decoded chunk and some pending
// audio, and the stream is finished at the end to show that none of it was touched.
TEST_F(StreamingNemotronAsrManagerLoadingTest, ChecksTheMetadataBeforeReplacingAnything) {
    auto manager = loaded();
    feed(*manager, spell(7, {{1, hello}}));
    // Three frames are fewer than the 7 of a chunk, so "world" waits undecoded through all the
    // refused loads.
    append(*manager, spell(3, {{1, world}}));  // pending
    struct Case {
        const char* metadata;
        const char* key;
    };
    // Besides zero, negative and too short values, some entries aim at overflow: 4294967296 is
    // 2^32 and would become 0 if cut to 32 bits, and four dimensions of 65536 multiply to 2^64,
    // which wraps to 0 in 64 bits.
    const Case cases[] = {
        {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 4611686018427387904})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 56, "total_mel_frames": 5})", "total_mel_frames"},
        {R"({"chunk_mel_frames": 56, "blank_idx": 4294967296})", "blank_idx"},
        {R"({"chunk_mel_frames": 56, "vocab_size": -4294967296})", "vocab_size"},
        {R"({"chunk_mel_frames": 56, "cache_channel_shape": [2, 3, 4]})", "cache_channel_shape"},
        {R"({"chunk_mel_frames": 56, "cache_time_shape": [1, 0, 4, 2]})", "cache_time_shape"},
        {R"({"chunk_mel_frames": 56, "cache_time_shape": [65536, 65536, 65536, 65536]})", "cache_time_shape"},
        {R"({"chunk_mel_frames": 56, "decoder_layers": 0})", "decoder_layers"},
        {R"({"chunk_mel_frames": 56, "mel_features": -128})", "mel_features"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata);
        // Only the file: nothing past the check would be found.
        const fs::path folder = scratch / ("metadata-" + std::to_string(&c - cases));
        testing::streaming::writeTextFile(folder / "metadata.json", c.metadata);
        try {
            manager->loadModels(folder);
            FAIL() << "loaded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            // rfind from position 0 yields 0 exactly when the text starts with the prefix. The
            // space after the key keeps a longer key from matching.
            EXPECT_EQ(error.detail().rfind(std::string("Invalid metadata.json: ") + c.key + " ", 0), 0u)
                << error.detail();
        }
    }
    const fs::path list = scratch / "metadata-list";
    // Well-formed JSON whose top level is a list rather than an object; the next case is cut off
    // in the middle and expects no particular exception type.
    testing::streaming::writeTextFile(list / "metadata.json", "[560]");
    EXPECT_THROW(manager->loadModels(list), ASRError);
    const fs::path broken = scratch / "metadata-broken";
    testing::streaming::writeTextFile(broken / "metadata.json", "{\"chunk_ms\":");
    EXPECT_THROW(manager->loadModels(broken), std::exception);

    // The stream went on untouched: configuration, models, tokens and pending audio.
    EXPECT_EQ(manager->config().chunkMs, 560);
    // Four frames complete the three pending ones to a chunk of 7, so "world" and "more" are
    // decoded together.
    feed(*manager, spell(4, {{1, more}}));
    EXPECT_EQ(manager->finish(), "hello world more");
}

// Separates what a load keeps from what it restarts: the words and their times run on, while the
// call count spelled by the encoder begins again.
TEST_F(StreamingNemotronAsrManagerLoadingTest, ALoadKeepsTheStreamAndStartsFreshState) {
    auto manager = loaded();
    feed(*manager, spell(14, {{1, hello}, {13, calls}}));
    // Frame 0 of this audio follows the 14 frames already decoded, so "world" belongs at absolute
    // frame 14.
    append(*manager, spell(3, {{0, world}}));
    manager->loadModels(set());
    // Tokens, timings and pending audio stay; caches and decoder state start again.
    EXPECT_EQ(manager->getPartialTranscript(), "hello w2");
    // The new caches count from 1 again, hence "w1" after the earlier "w2". The word sits at 14 +
    // 3 + 1 = frame 18.
    feed(*manager, spell(4, {{1, calls}}));
    EXPECT_EQ(manager->finish(), "hello w2 world w1");
    // Times are absolute frames times 0.08 s; frames 14 and 18 come out right because the frame
    // base was not reset by the load.
    EXPECT_EQ(startTimes(manager->lastFinishTokenTimings()),
              (std::vector<double>{1 * 0.08, 13 * 0.08, 14 * 0.08, 18 * 0.08}));
}

TEST_F(StreamingNemotronAsrManagerLoadingTest, ResetKeepsTheModelsAndCleanupDropsThem) {
    auto manager = loaded();
    std::vector<std::string> partials;
    manager->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // One chunk of 7 is decoded and three frames stay pending. The word at frame 8 is among those
    // three, so it must not turn up after the reset.
    feed(*manager, spell(10, {{1, hello}, {8, calls}}));
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_TRUE(manager->getTokenTimings().empty());
    EXPECT_EQ(manager->processedChunks(), 0);
    // A new stream at once, from time 0 with fresh caches; the three pending frames were dropped.
    feed(*manager, spell(7, {{3, calls}}));
    EXPECT_EQ(manager->getPartialTranscript(), "w1");
    // Frame 3 gives 0.24 s, counted from the start of the new stream and not from the chunk
    // decoded before the reset.
    EXPECT_EQ(startTimes(manager->getTokenTimings()), (std::vector<double>{3 * 0.08}));

    manager->cleanup();
    EXPECT_TRUE(logs.contains("INFO NemotronStreaming: StreamingNemotronAsrManager resources cleaned up"));
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->config().chunkMs, 560);  // kept
    // Audio is still accepted without models; it is processing and finishing that throw.
    append(*manager, spell(7, {{1, world}}));
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
    EXPECT_THROW(manager->finish(), ASRError);
    manager->loadModels(set());
    // The chunk appended before this load is decoded now, so neither of the two failed calls
    // dropped the pending audio.
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getPartialTranscript(), "world");
    EXPECT_EQ(partials.back(), "world");  // the callback stayed
}

}  // namespace
}  // namespace aurelon::nemotrontest
