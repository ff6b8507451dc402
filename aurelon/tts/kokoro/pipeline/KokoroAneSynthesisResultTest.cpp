/*
 * Checks trimming, joining and timing equality of synthesis results, along with the stage names
 * and bundles. Trimming cases are built from one level per frame, so the expected outcome is a
 * single number of dropped frames from which samples, frame count and durations all follow.
 * Joining is checked with two results that differ in each field that has a rule of its own.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesisResult.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "aurelon/tts/kokoro/pipeline/KokoroAneStage.h"

namespace aurelon {
namespace {

// Samples per frame in the synthetic audio; small enough to count by hand, and framed() and the
// size checks must agree on it.
constexpr int kFrameLength = 4;

// A result whose frame k holds the constant level levels[k] (its RMS), with the given durations.
KokoroAneSynthesisResult framed(const std::vector<float>& levels, std::vector<std::int32_t> durations) {
    std::vector<float> samples;
    // A constant level makes the RMS equal to that level: the root of 4 × level² / 4.
    for (float level : levels) samples.insert(samples.end(), kFrameLength, level);
    KokoroAneStageTimings timings;
    timings.albert = 1.5;
    return KokoroAneSynthesisResult(std::move(samples), 24000, 3, static_cast<int>(levels.size()), timings,
                                    {0, 43, 0}, std::move(durations), "text", "a", true);
}

TEST(KokoroAneSynthesisResultTest, DropsTheQuietOpeningOfTheFirstToken) {
    const float q = 0.0005f;  // quiet under the threshold 0.001
    struct Case {
        std::string name;
        std::vector<float> levels;
        std::vector<std::int32_t> durations;
        int dropped;
    };
    // In the first case frames 0 and 1 go and the loud frame 2 stops the walk, leaving 2 frames
    // and durations {1, 1}. "All quiet" ends at the first duration or at the last frame, whichever
    // comes first. 0.005 lies between the threshold of 0.001 and the ceiling of 0.01, so it goes
    // only when frame 1 is quiet; 0.02 is over the ceiling and stays. NaN fails both comparisons
    // and so counts as neither quiet nor a burst.
    const Case cases[] = {
        {"quiet frames up to a loud one", {q, q, 0.5f, q}, {3, 1}, 2},
        {"all quiet: the first duration", {q, q, q, q, q}, {3, 2}, 3},
        {"all quiet: every frame", {q, q, q}, {9}, 3},
        {"a burst before silence", {0.005f, q, q, 0.5f}, {4}, 3},
        {"a burst before sound", {0.005f, 0.005f, q}, {3}, 0},
        {"a loud opening", {0.02f, q, q}, {3}, 0},
        {"no burst rule with one frame to walk", {0.005f, q, q}, {1, 2}, 0},
        {"a silent first frame of one", {q, q, q}, {1, 2}, 1},
        {"no level", {std::numeric_limits<float>::quiet_NaN(), q}, {2}, 0},
        {"a first duration of 0", {q, q}, {0, 2}, 0},
        {"a negative first duration", {q, q}, {-1, 3}, 0},
        {"no durations", {q, q}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KokoroAneSynthesisResult original = framed(c.levels, c.durations);
        const KokoroAneSynthesisResult trimmed = original.droppingLeadingSilence(0.001f, 0.01f);
        ASSERT_EQ(trimmed.samples.size(),
                  (c.levels.size() - static_cast<std::size_t>(c.dropped)) * kFrameLength);
        // Compares bytes instead of floats, since the NaN case would not equal itself. The offset
        // also proves that the samples were taken off the front.
        EXPECT_EQ(std::memcmp(trimmed.samples.data(), original.samples.data() + c.dropped * kFrameLength,
                              trimmed.samples.size() * sizeof(float)),
                  0);
        EXPECT_EQ(trimmed.acousticFrames, original.acousticFrames - c.dropped);
        auto durations = c.durations;
        if (!durations.empty()) durations.front() -= c.dropped;
        EXPECT_EQ(trimmed.predictedDurations, durations);
        // Everything else stays.
        EXPECT_EQ(trimmed.inputIds, original.inputIds);
        EXPECT_EQ(trimmed.encoderTokens, 3);
        EXPECT_EQ(trimmed.timings, original.timings);
        EXPECT_EQ(trimmed.normalizedText, "text");
        EXPECT_EQ(trimmed.phonemes, "a");
        EXPECT_TRUE(trimmed.usedFastVocoder);
        EXPECT_EQ(original.samples.size(), c.levels.size() * kFrameLength);  // the receiver is untouched
    }
}

// Each block reaches a different early return, and the result must come back unchanged.
TEST(KokoroAneSynthesisResultTest, AudioThatIsNotWholeFramesIsLeftAlone) {
    KokoroAneSynthesisResult odd = framed({0, 0, 0}, {3});
    odd.samples.push_back(0);
    // 3 frames of 4 samples plus one make 13, which 3 frames do not divide.
    EXPECT_EQ(odd.droppingLeadingSilence(0.001f, 0.01f).samples.size(), 13u);

    KokoroAneSynthesisResult noFrames = framed({0, 0}, {2});
    noFrames.acousticFrames = 0;
    // A frame count of 0 has to be caught before it is used as a divisor.
    EXPECT_EQ(noFrames.droppingLeadingSilence(0.001f, 0.01f).samples.size(), 8u);

    KokoroAneSynthesisResult noSamples = framed({}, {2});
    noSamples.acousticFrames = 2;
    // 0 samples divide evenly by 2 frames, so this passes the first check and stops at the zero
    // frame length; otherwise empty frames could count as silence and be dropped.
    EXPECT_EQ(noSamples.droppingLeadingSilence(0.001f, 0.01f).acousticFrames, 2);
}

TEST(KokoroAneSynthesisResultTest, JoiningAppendsAudioAndSumsCounts) {
    // Joining nothing is allowed and gives an empty result with the default rate, not an error.
    const KokoroAneSynthesisResult none = KokoroAneSynthesisResult::concatenating({});
    EXPECT_TRUE(none.samples.empty());
    EXPECT_EQ(none.sampleRate, 24000);
    EXPECT_EQ(none.encoderTokens, 0);
    EXPECT_EQ(none.acousticFrames, 0);
    EXPECT_TRUE(none.inputIds.empty());
    EXPECT_TRUE(none.predictedDurations.empty());
    EXPECT_EQ(none.timings, KokoroAneStageTimings{});
    EXPECT_FALSE(none.usedFastVocoder);
    EXPECT_EQ(none.normalizedText, std::nullopt);

    KokoroAneStageTimings t1, t2;
    t1.albert = 1, t1.vocoder = 2, t1.generator = 0.5;
    t2.albert = 3, t2.tail = 4, t2.decoder = 0.25;
    // The rates differ on purpose: the joined result takes 16000 from the first one and appends
    // the second's samples as they are, so its 3 samples last 3 / 16000 seconds.
    const KokoroAneSynthesisResult a({0.1f, 0.2f}, 16000, 3, 2, t1, {0, 5, 0}, {1, 1, 0}, "a", "x", true);
    const KokoroAneSynthesisResult b({0.3f}, 24000, 4, 1, t2, {0, 6, 7, 0}, {0, 1, 0, 0}, "b", "y", false);
    const KokoroAneSynthesisResult joined = KokoroAneSynthesisResult::concatenating(std::vector{a, b});
    EXPECT_EQ(joined.samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(joined.sampleRate, 16000);
    EXPECT_EQ(joined.encoderTokens, 7);
    EXPECT_EQ(joined.acousticFrames, 3);
    // Ids are appended whole, including the zeros at both ends of each result, which keeps them
    // aligned with the durations.
    EXPECT_EQ(joined.inputIds, (std::vector<std::int32_t>{0, 5, 0, 0, 6, 7, 0}));
    EXPECT_EQ(joined.predictedDurations, (std::vector<std::int32_t>{1, 1, 0, 0, 1, 0, 0}));
    KokoroAneStageTimings sum;
    sum.albert = 4, sum.vocoder = 2, sum.tail = 4, sum.decoder = 0.25, sum.generator = 0.5;
    EXPECT_EQ(joined.timings, sum);
    // Exact comparison works because these values are binary fractions: 4 + 2 + 4 + 0.25 + 0.5 is
    // 10.75 without rounding.
    EXPECT_EQ(joined.timings.totalMs(), 10.75);
    EXPECT_EQ(joined.normalizedText, std::nullopt);
    EXPECT_EQ(joined.phonemes, "");
    EXPECT_FALSE(joined.usedFastVocoder);
    // Two results that both used the fast vocoder keep the flag, whereas the mixed pair above
    // loses it.
    EXPECT_TRUE(KokoroAneSynthesisResult::concatenating(std::vector{a, a}).usedFastVocoder);
    EXPECT_DOUBLE_EQ(joined.durationSeconds(), 3.0 / 16000);
}

TEST(KokoroAneSynthesisResultTest, TimingsAreEqualOnlyWithEqualNumbers) {
    EXPECT_EQ(KokoroAneStageTimings{}.totalMs(), 0);
    KokoroAneStageTimings a, b;
    a.noise = b.noise = 1.5;
    a.generator = b.generator = 3;
    EXPECT_EQ(a, b);
    b.generator = 4;
    EXPECT_NE(a, b);
    KokoroAneStageTimings nan;
    nan.noise = std::numeric_limits<double>::quiet_NaN();
    // The defaulted equality compares doubles, so a NaN field makes timings unequal even to
    // themselves.
    EXPECT_NE(nan, nan);
}

TEST(KokoroAneStageTest, StagesNameTheirBundlesInChainOrder) {
    const std::pair<const char*, const char*> expected[] = {
        {"albert", "KokoroAlbert.mlmodelc"},       {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody_v2.mlmodelc"},
        {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail_v2.mlmodelc"},
    };
    ASSERT_EQ(KokoroAneStage::allCases().size(), std::size(expected));
    // Checks order, both names and the way back from the raw name in one pass, so a table row out
    // of step with the enum shows up here.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const KokoroAneStage stage = KokoroAneStage::allCases()[i];
        EXPECT_EQ(stage.rawValue(), expected[i].first);
        EXPECT_EQ(stage.bundleName(), expected[i].second);
        EXPECT_EQ(KokoroAneStage::fromRawValue(expected[i].first), stage);
    }
    // Lookup is by exact text: another letter case or an added suffix finds no stage.
    EXPECT_EQ(KokoroAneStage::fromRawValue("Albert"), std::nullopt);
    EXPECT_EQ(KokoroAneStage::fromRawValue("vocoder_v2"), std::nullopt);
}

}  // namespace
}  // namespace aurelon
