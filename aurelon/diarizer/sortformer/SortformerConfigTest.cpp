/*
 * Pins down the numbers that the Sortformer code depends on: preset geometries, the limits applied
 * to custom values, derived lengths, error texts and the way a recording is cut into chunks.
 * Lengths in the config count encoder frames, and one of these spans 8 mel frames, which is why
 * the values 6, 1 and 7 turn up in the loader as 48, 8 and 56. The tests share no state, and those
 * that need a changed config edit a copy of a preset or build a custom one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/diarizer/sortformer/SortformerFeatureLoader.h"
#include "aurelon/diarizer/sortformer/SortformerTypes.h"
#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {
namespace {

using Variant = ModelNames::Sortformer::Variant;
using Precision = ModelNames::Sortformer::ModelPrecision;

// Fills in the arguments that the tests do not vary. The two contexts differ from each other, and
// so do the six float settings, so a constructor that swapped two of them would fail the field
// checks below.
SortformerConfig custom(std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t spkcacheLen,
                        std::int64_t period, std::int64_t silenceFrames) {
    return SortformerConfig(std::nullopt, Precision::palettized, chunkLen, 2, 3, fifoLen, spkcacheLen, period,
                            0.3f, silenceFrames, 0.2f, 0.1f, 0.5f, 1.0f, 0.25f, true);
}

TEST(SortformerConfigTest, PresetsHoldThePublishedGeometries) {
    struct Case {
        const SortformerConfig& preset;
        Variant variant;
        std::int64_t chunkLen, right, fifo, period;
    };
    const Case cases[] = {
        {SortformerConfig::defaultConfig(), Variant::fastV2_1, 6, 7, 40, 31},
        {SortformerConfig::fastV2(), Variant::fastV2, 6, 7, 40, 31},
        {SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 7, 40, 31},
        {SortformerConfig::balancedV2(), Variant::balancedV2, 6, 7, 188, 144},
        {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 7, 188, 144},
        {SortformerConfig::highContextV2(), Variant::highContextV2, 340, 40, 40, 340},
        {SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 40, 40, 340},
        {SortformerConfig::efficientV2_1(), Variant::efficientV2_1, 25, 7, 40, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ModelNames::Sortformer::name(c.variant));
        const auto& p = c.preset;
        EXPECT_EQ(p.modelVariant, c.variant);
        EXPECT_EQ(p.precision, Precision::fp16);
        EXPECT_EQ(p.chunkLen, c.chunkLen);
        EXPECT_EQ(p.chunkLeftContext, 1);
        EXPECT_EQ(p.chunkRightContext, c.right);
        EXPECT_EQ(p.fifoLen, c.fifo);
        EXPECT_EQ(p.spkcacheLen, 188);
        EXPECT_EQ(p.spkcacheUpdatePeriod, c.period);
        EXPECT_EQ(p.spkcacheSilFramesPerSpk, 3);
        // The rest at the declared defaults.
        SortformerConfig rest = p;
        // Puts the fields that vary between presets back to their defaults and then compares whole
        // objects, so a preset that strays in some field not checked by name above still fails.
        rest.modelVariant.reset();
        rest.chunkLen = 6, rest.chunkRightContext = 7, rest.fifoLen = 40, rest.spkcacheUpdatePeriod = 31;
        EXPECT_EQ(rest, SortformerConfig());
        // The registry hands out the same values.
        EXPECT_EQ(ModelNames::Sortformer::defaultConfiguration(c.variant), p);
    }
    EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
    // Works on a copy, which leaves the preset itself unchanged for other tests.
    SortformerConfig fast = SortformerConfig::fastV2();
    fast.modelVariant = Variant::fastV2_1;
    EXPECT_EQ(fast, SortformerConfig::defaultConfig()) << "default and fastV2 differ only in the variant";
    EXPECT_EQ(ModelNames::Sortformer::bundle(SortformerConfig::efficientV2_1()),
              "v3/fp16/SortformerEfficient_v2.1.mlmodelc");
    // A custom config carries no variant and so has no bundle name, even with the chunk, FIFO,
    // cache and period lengths of the fast preset.
    EXPECT_EQ(ModelNames::Sortformer::bundle(custom(6, 40, 188, 31, 3)), std::nullopt);
}

// The chunk length is raised to at least 1, the cache to at least 4 x (silence frames + 1), and
// the period is held between one chunk and the FIFO plus one chunk. The chunk length has to be
// settled first because both limits of the period use it.
TEST(SortformerConfigTest, TheCustomInitialiserNormalisesChunkCacheAndPeriod) {
    struct Case {
        std::int64_t chunkLen, fifoLen, spkcacheLen, period, silenceFrames;
        std::int64_t wantChunk, wantCache, wantPeriod;
    };
    // In the last row chunk 0 becomes 1, so period 0 is raised to 1; measured against the raw
    // chunk length it would have stayed 0. In the row with period 1000 the upper limit is 40 + 6 =
    // 46.
    const Case cases[] = {
        {0, 40, 188, 31, 3, 1, 188, 31},    // chunk length at least 1
        {-4, 40, 188, 31, 3, 1, 188, 31},   //
        {6, 40, 188, 31, 100, 6, 404, 31},  // 4 x (100 + 1) silence and speech rows
        {6, 40, 10, 31, 3, 6, 16, 31},      //
        {6, 40, 188, 1000, 3, 6, 188, 46},  // at most the FIFO plus one chunk
        {6, 40, 188, 2, 3, 6, 188, 6},      // at least one chunk
        {0, 40, 188, 0, 3, 1, 188, 1},      // the period follows the normalised chunk length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunkLen << " " << c.spkcacheLen << " " << c.period);
        const auto config = custom(c.chunkLen, c.fifoLen, c.spkcacheLen, c.period, c.silenceFrames);
        EXPECT_EQ(config.chunkLen, c.wantChunk);
        EXPECT_EQ(config.spkcacheLen, c.wantCache);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.wantPeriod);
        // Everything else as given; fixed fields at their defaults.
        EXPECT_EQ(config.modelVariant, std::nullopt);
        EXPECT_EQ(config.precision, Precision::palettized);
        EXPECT_EQ(config.chunkLeftContext, 2);
        EXPECT_EQ(config.chunkRightContext, 3);
        EXPECT_EQ(config.fifoLen, c.fifoLen);
        EXPECT_EQ(config.spkcacheSilFramesPerSpk, c.silenceFrames);
        EXPECT_FLOAT_EQ(config.silenceThreshold, 0.3f);
        EXPECT_FLOAT_EQ(config.predScoreThreshold, 0.2f);
        EXPECT_FLOAT_EQ(config.scoresBoostLatest, 0.1f);
        EXPECT_FLOAT_EQ(config.strongBoostRate, 0.5f);
        EXPECT_FLOAT_EQ(config.weakBoostRate, 1.0f);
        EXPECT_FLOAT_EQ(config.minPosScoresRate, 0.25f);
        EXPECT_TRUE(config.debugMode);
        EXPECT_EQ(config.numSpeakers, 4);
        EXPECT_EQ(config.preEncoderDims, 512);
        EXPECT_EQ(config.subsamplingFactor, 8);
        EXPECT_EQ(config.maxIndex, 99999);
    }
}

TEST(SortformerConfigTest, DerivedValuesAndCompatibility) {
    const auto& d = SortformerConfig::defaultConfig();
    EXPECT_EQ(d.frameDurationSeconds(), 0.08f);
    // (6 + 1 + 7) x 8 = 112 mel frames with both contexts, and 6 x 8 = 48 for the core alone.
    EXPECT_EQ(d.chunkMelFrames(), 112);
    EXPECT_EQ(d.coreFrames(), 48);
    EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), (340 + 1 + 40) * 8);

    struct Case {
        const SortformerConfig& a;
        const SortformerConfig& b;
        bool compatible;
    };
    const Case cases[] = {
        {SortformerConfig::balancedV2(), SortformerConfig::balancedV2_1(), true},
        {SortformerConfig::fastV2(), SortformerConfig::balancedV2(), false},     // FIFO length
        {SortformerConfig::fastV2(), SortformerConfig::efficientV2_1(), false},  // chunk length
        {SortformerConfig::fastV2(), SortformerConfig::fastV2_1(), true},
        {SortformerConfig::highContextV2(), SortformerConfig::highContextV2_1(), true},
    };
    // Compared in both directions, since compatibility must not depend on which config is asked.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.isCompatible(c.b), c.compatible);
        EXPECT_EQ(c.b.isCompatible(c.a), c.compatible);
    }
    // The same mel length through other contexts is the same input shape.
    auto shifted = custom(6, 40, 188, 31, 3);
    // 2 + 6 + 6 is 14 encoder frames, as is 1 + 6 + 7, so both give 112 mel frames. The custom
    // config also differs in precision and thresholds, which therefore do not count towards
    // compatibility, while the cache length changed below does.
    shifted.chunkLeftContext = 2, shifted.chunkRightContext = 6;
    EXPECT_TRUE(shifted.isCompatible(d));
    shifted.spkcacheLen = 200;
    EXPECT_FALSE(shifted.isCompatible(d));
}

TEST(SortformerTypesTest, StateStartsEmptyAndCleansUpToNothing) {
    const auto& config = SortformerConfig::defaultConfig();
    SortformerStreamingState state(config);
    EXPECT_TRUE(state.spkcache.empty());
    EXPECT_TRUE(state.fifo.empty());
    // Room for the full cache plus one update period, and for the full FIFO plus one chunk, at 512
    // values a row. A vector may reserve more than it was asked for, so these are lower bounds.
    EXPECT_GE(state.spkcache.capacity(), static_cast<std::size_t>((188 + 31) * 512));
    EXPECT_GE(state.fifo.capacity(), static_cast<std::size_t>((40 + 6) * 512));
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.spkcachePreds.has_value());
    EXPECT_FALSE(state.fifoPreds.has_value());

    // Fills the state first; otherwise the checks after cleanup would pass on a state that had
    // been empty from the start.
    state.spkcache.assign(512, 1.0f);
    state.spkcacheLength = 1;
    state.fifoPreds = std::vector<float>{0.5f};
    state.spkcachePreds = std::vector<float>{0.5f};
    state.silenceFrameCount = 3;
    // Cleanup does not lead back to the constructed state: the silence mean goes from 512 zeros to
    // no entries. The diarizer therefore builds a new state from its config when it installs
    // models or resets.
    state.cleanup();
    EXPECT_TRUE(state.spkcache.empty());
    EXPECT_TRUE(state.meanSilenceEmbedding.empty()) << "the silence mean empties, not zeroes";
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.silenceFrameCount, 0);
    EXPECT_FALSE(state.spkcachePreds.has_value());
    EXPECT_FALSE(state.fifoPreds.has_value());

    // With 4 speakers, 24 values are 6 frames, while 30 values are 7 frames and 2 values that are
    // not counted.
    const StreamingUpdateResult result{std::vector<float>(24, 0.1f), std::vector<float>(30, 0.2f), 4};
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7) << "integer division";
}

TEST(SortformerTypesTest, EveryErrorHasItsFixedText) {
    struct Case {
        SortformerError error;
        const char* text;
    };
    const Case cases[] = {
        {SortformerError::modelLoadFailed("x"), "Failed to load Sortformer model: x"},
        {SortformerError::preprocessorFailed("x"), "Preprocessor failed: x"},
        {SortformerError::inferenceFailed("x"), "Inference failed: x"},
        {SortformerError::invalidState("x"), "Invalid state: x"},
        {SortformerError::configurationError("x"), "Configuration error: x"},
        {SortformerError::insufficientChunkLength("x"), "Insufficient chunk length: x"},
        {SortformerError::insufficientPredsLength("x"), "Insufficient preds length: x"},
        {SortformerError::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first."},
        {SortformerError::invalidAudioData(), "Invalid audio data provided."},
    };
    for (const auto& c : cases) {
        // what() and errorDescription() must carry the same text, detail included.
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.errorDescription(), c.text);
    }
}

TEST(SortformerFeatureLoaderTest, CutsAWholeRecordingIntoChunksWithTheContextItHas) {
    std::vector<float> audio(100'000);
    // A sine keeps the mel frames from being plain silence, so the comparison of chunks with the
    // recording below has real content to work on.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), audio);
    EXPECT_EQ(loader.featLength, 626);  // (100,000 + 512 - 400) / 160 + 1
    EXPECT_EQ(loader.featSeqLength, 626);
    // 626 frames in cores of 48 make 13 full cores and one of 2 frames.
    EXPECT_EQ(loader.numChunks, 14);
    EXPECT_EQ(loader.lc, 8);
    EXPECT_EQ(loader.rc, 56);
    EXPECT_EQ(loader.chunkLen, 48);
    ASSERT_EQ(loader.featSeq.size(), 626u * 128u);

    struct Expected {
        std::int64_t length, left, right, firstFrame;
    };
    std::vector<Expected> chunks;
    while (auto chunk = loader.next()) {
        EXPECT_EQ(static_cast<std::int64_t>(chunk->chunkFeatures.size()), chunk->chunkLength * 128);
        // The size of the list is the index of the current chunk because the push comes last in
        // the loop. Chunk 1 starts at 48 - 8 = 40, and chunk 13 at 624 - 8 = 616, from where its
        // 10 frames reach the end at 626.
        const std::int64_t first = static_cast<std::int64_t>(chunks.size()) * 48 - chunk->leftOffset;
        // The chunk is those frames of the recording, unpadded.
        EXPECT_TRUE(std::equal(chunk->chunkFeatures.begin(), chunk->chunkFeatures.end(),
                               loader.featSeq.begin() + first * 128));
        chunks.push_back({chunk->chunkLength, chunk->leftOffset, chunk->rightOffset, first});
    }
    ASSERT_EQ(chunks.size(), 14u);
    EXPECT_EQ(chunks[0].left, 0);
    EXPECT_EQ(chunks[0].right, 56);
    EXPECT_EQ(chunks[0].length, 104);
    EXPECT_EQ(chunks[1].left, 8);
    EXPECT_EQ(chunks[1].length, 112);
    // 626 = 13 x 48 + 2: the last core holds 2 frames and no right context.
    EXPECT_EQ(chunks[13].left, 8);
    EXPECT_EQ(chunks[13].right, 0);
    EXPECT_EQ(chunks[13].length, 10);
    // Right contexts shrink as the end nears: 50 frames after the 12th core, 2 after the 13th.
    EXPECT_EQ(chunks[10].right, 56);
    // The core of index 11 ends at frame 576, which leaves 50. The core of index 10 ends at 528
    // and has 98 frames after it, cut to the limit of 56.
    EXPECT_EQ(chunks[11].right, 50);
    EXPECT_EQ(chunks[12].right, 2);
    // The position stops at the real end, not at 14 x 48 = 672.
    EXPECT_EQ(loader.startFeat, 626);

    // The frame formula alone would give (0 + 512 - 400) / 160 + 1 = 1 frame for no samples, so an
    // empty recording has to be handled apart from it.
    SortformerFeatureLoader empty(SortformerConfig::defaultConfig(), std::vector<float>{});
    EXPECT_EQ(empty.numChunks, 0);
    EXPECT_FALSE(empty.next().has_value());
}

}  // namespace
}  // namespace aurelon
