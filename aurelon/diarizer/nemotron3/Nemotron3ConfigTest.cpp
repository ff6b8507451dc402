/*
 * Pins the preset table, the int8 naming, the size of a fresh streaming state and the error texts
 * to values written out by hand. The expectations repeat the table instead of deriving from it, so
 * a change to a preset has to be made in both places to pass.
 */
#include "aurelon/diarizer/nemotron3/Nemotron3Config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "aurelon/diarizer/nemotron3/Nemotron3Error.h"

namespace aurelon {
namespace {

// Looks each preset up by name and compares its fields and derived values with a row of literals.
TEST(Nemotron3ConfigTest, PresetsCarryTheirGeometryFilesAndTimes) {
    struct Case {
        const char* name;
        const Nemotron3Config* named;  // the static accessor, when the preset has one
        std::int64_t chunkLen, rightContext, fifoLen, period;
        const char* file;
        bool split;
        // An encoder frame lasts 0.08 s, so offline has 340 x 0.08 = 27.2 s per chunk, and its
        // latency adds the 40 frames of right context: 380 x 0.08 = 30.4 s.
        double chunkSeconds, latencySeconds;
    };
    const Case cases[] = {
        {"offline", &Nemotron3Config::offline(), 340, 40, 40, 300, "Nemotron3Diarizer_offline.mlmodelc",
         false, 27.2, 30.4},
        {"low", &Nemotron3Config::low(), 9, 4, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false, 0.72, 1.04},
        {"verylow", &Nemotron3Config::veryLow(), 6, 2, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false,
         0.48, 0.64},
        {"summit", &Nemotron3Config::summitLow(), 3, 1, 264, 222, "Nemotron3Diarizer_summit.mlmodelc", false,
         0.24, 0.32},
        {"fast", &Nemotron3Config::fast(), 9, 4, 40, 40, "Nemotron3Diarizer_fast.mlmodelc", false, 0.72,
         1.04},
        {"fast24", &Nemotron3Config::fast24(), 24, 4, 40, 40, "Nemotron3Diarizer_fast24.mlmodelc", false,
         1.92, 2.24},
        {"fast32", &Nemotron3Config::fast32(), 32, 4, 40, 40, "Nemotron3Diarizer_fast32.mlmodelc", false,
         2.56, 2.88},
        {"fast128", &Nemotron3Config::fast128(), 128, 4, 40, 40, "Nemotron3Diarizer_fast128.mlmodelc", false,
         10.24, 10.56},
        {"efficient", &Nemotron3Config::efficient(), 48, 4, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc",
         false, 3.84, 4.16},
        {"fast32-split", nullptr, 32, 4, 40, 40, "Nemotron3Diarizer_s32_split.mlmodelc", true, 2.56, 2.88},
        {"fast32-split-w8a8", nullptr, 32, 4, 40, 40, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true, 2.56,
         2.88},
        {"c128-split", nullptr, 128, 4, 40, 40, "Nemotron3Diarizer_c128_split.mlmodelc", true, 10.24, 10.56},
        {"c128-split-w8a8", nullptr, 128, 4, 40, 40, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true,
         10.24, 10.56},
        {"c192-split", nullptr, 192, 4, 40, 40, "Nemotron3Diarizer_c192_split.mlmodelc", true, 15.36, 15.68},
        {"c256-split", nullptr, 256, 4, 40, 40, "Nemotron3Diarizer_c256_split.mlmodelc", true, 20.48, 20.8},
    };
    // Makes a preset added to the table without a case here fail, since the loop below only visits
    // the cases.
    EXPECT_EQ(Nemotron3Config::presetNames().size(), std::size(cases));
    for (const auto& c : cases) {
        // Adds the preset name to a failure message; without it a failure in the loop would not
        // tell which row broke.
        SCOPED_TRACE(c.name);
        const auto config = Nemotron3Config::preset(c.name);
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(config.has_value());
        // The split presets have no static accessor and are reachable by name only. For the others
        // the whole configuration must match, which also catches an accessor that points at the
        // wrong table position.
        if (c.named) {
            EXPECT_EQ(*config, *c.named);
        }
        EXPECT_EQ(config->chunkLen, c.chunkLen);
        EXPECT_EQ(config->chunkLeftContext, 0);
        EXPECT_EQ(config->chunkRightContext, c.rightContext);
        EXPECT_EQ(config->fifoLen, c.fifoLen);
        EXPECT_EQ(config->spkcacheLen, 264);
        EXPECT_EQ(config->spkcacheUpdatePeriod, c.period);
        EXPECT_EQ(config->modelFileName, c.file);
        EXPECT_EQ(config->splitGraph, c.split);
        EXPECT_EQ(config->hubSubdirectory(), c.split ? "split" : "monolithic/v2");
        // Compared with a tolerance because 0.01 has no exact binary form.
        EXPECT_NEAR(config->chunkSeconds(), c.chunkSeconds, 1e-9);
        EXPECT_NEAR(config->latencySeconds(), c.latencySeconds, 1e-9);
        EXPECT_EQ(config->packedFrames(), 264 + c.fifoLen + c.chunkLen + c.rightContext);
        EXPECT_EQ(config->chunkMelFrames(), 8 * (c.chunkLen + c.rightContext));
        // The initial scoring values.
        EXPECT_EQ(config->predScoreThreshold, 0.25f);
        EXPECT_EQ(config->spkcacheSilFramesPerSpk, 1);
        EXPECT_EQ(config->strongBoostRate, 0.75f);
    }
    // Cache, FIFO and chunk with context add up: 264 + 40 + 380 = 684 for offline, 264 + 264 + 13
    // = 541 for low and 264 + 264 + 4 = 532 for summit.
    EXPECT_EQ(Nemotron3Config::offline().packedFrames(), 684);
    EXPECT_EQ(Nemotron3Config::low().packedFrames(), 541);
    EXPECT_EQ(Nemotron3Config::summitLow().packedFrames(), 532);
}

TEST(Nemotron3ConfigTest, TheInt8SuffixNamesTheInt8BundleAndOtherNamesGiveNone) {
    const auto fast = Nemotron3Config::preset("fast-int8");
    ASSERT_TRUE(fast.has_value());
    // A copy of the shared preset, so changing its file name here does not reach the other tests.
    // The comparison then shows that the suffix alters nothing but that name.
    auto expected = Nemotron3Config::fast();
    expected.modelFileName = "Nemotron3Diarizer_fast_int8.mlmodelc";
    EXPECT_EQ(*fast, expected);

    const auto split = Nemotron3Config::preset("c128-split-int8");
    ASSERT_TRUE(split.has_value());
    EXPECT_TRUE(split->splitGraph);
    EXPECT_EQ(split->modelFileName, "Nemotron3Diarizer_c128_split_int8.mlmodelc");

    // The suffix is removed once per level of recursion, and each level renames the file again on
    // the way back.
    const auto twice = Nemotron3Config::preset("low-int8-int8");
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->modelFileName, "Nemotron3Diarizer_low_int8_int8.mlmodelc");

    // Names are matched exactly: other letter case, surrounding spaces, a bare suffix, a partial
    // name and a suffix on an unknown preset must all fail.
    for (const char* name : {"Offline", "LOW", "", "-int8", "low-INT8", "low ", " low", "int8",
                             "fast32-split-", "unknown-int8"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Nemotron3Config::preset(name).has_value());
    }
}

TEST(Nemotron3ConfigTest, AFreshStateIsZeroAtTheConfiguredSizes) {
    const Nemotron3StreamingState state(Nemotron3Config::offline());
    // Rows times width: 264 x 512 = 135168 and 264 x 8 = 2112 for the cache, 40 x 512 = 20480 and
    // 40 x 8 = 320 for the FIFO.
    EXPECT_EQ(state.spkcache.size(), 135'168u);
    EXPECT_EQ(state.spkcachePreds.size(), 2'112u);
    EXPECT_EQ(state.fifo.size(), 20'480u);
    EXPECT_EQ(state.fifoPreds.size(), 320u);
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.spkcacheCompressed);
    // Iterates over pointers so that the vectors are not copied into the list.
    for (const auto* values : {&state.spkcache, &state.spkcachePreds, &state.fifo, &state.fifoPreds})
        EXPECT_TRUE(std::all_of(values->begin(), values->end(), [](float v) { return v == 0.0f; }));
}

TEST(Nemotron3ConfigTest, ErrorsCarryTheirFixedPrefixes) {
    // STREQ compares the characters; a plain EXPECT_EQ on what() would compare the pointers.
    EXPECT_STREQ(Nemotron3Error::modelLoadFailed("x").what(),
                 "Failed to load Nemotron 3 diarization model: x");
    EXPECT_STREQ(Nemotron3Error::inferenceFailed("y").what(), "Nemotron 3 diarization inference failed: y");
    EXPECT_STREQ(Nemotron3Error::invalidState("z").what(), "Invalid Nemotron 3 diarization state: z");
    EXPECT_EQ(Nemotron3Error::invalidState("z").kind(), Nemotron3Error::Kind::invalidState);
}

}  // namespace
}  // namespace aurelon
