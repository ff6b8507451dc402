/*
 * Runs the scripted encoder through Core ML and compares the best id of each frame with ids worked
 * out by hand. One encoder checks the query frames, the level rows and the padding in two bucket
 * sizes; a second checks the bucket probe; the last lines check that bad options throw. The
 * preprocessor and vocab.json are written but not exercised here.
 */
#include "testing/sensevoice/SenseVoiceModelSet.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace testing::sensevoice {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;

// The best id of every frame of a [1, frames, width] output.
std::vector<std::int64_t> bestIds(const std::vector<float>& values, std::int64_t width) {
    // The comparison is strict, so the lowest id wins a tie and a frame of equal values reports 0.
    // The number of values must be a multiple of `width`.
    std::vector<std::int64_t> best;
    for (std::size_t base = 0; base < values.size(); base += static_cast<std::size_t>(width)) {
        std::size_t index = 0;
        for (std::size_t j = 1; j < static_cast<std::size_t>(width); ++j)
            if (values[base + j] > values[base + index]) index = j;
        best.push_back(static_cast<std::int64_t>(index));
    }
    return best;
}

TEST(SenseVoiceModelSetTest, TheEncoderAnswersTheQueriesAndTheLevels) {
    TemporaryDirectory tmp{"voxtil-sensevoice-set"};
    writeModelSet(tmp / "set", {.frameCounts = {8, 16}, .rowTokens = {{30, 100}}});
    const auto encoder = MLModel::load(tmp / "set" / "SenseVoiceSmall.mlmodelc");
    // Puts one level per frame into a zeroed buffer of `bucket` frames, so there must be no more
    // levels than frames. `length` is passed separately: it decides where padding starts, whatever
    // the buffer holds.
    const auto run = [&](std::int64_t bucket, std::vector<float> levels, std::int32_t length,
                         std::int32_t language, std::int32_t textnorm) {
        std::vector<float> speech(static_cast<std::size_t>(bucket * 560), 0.0f);
        for (std::size_t t = 0; t < levels.size(); ++t) std::fill_n(speech.begin() + t * 560, 560, levels[t]);
        const auto logits = encoder->prediction(
            MLDictionaryFeatureProvider({{"speech", MLFeatureValue(makeArray({1, bucket, 560}, speech))},
                                         {"speech_lengths", MLFeatureValue(makeIntArray({1}, {length}))},
                                         {"language", MLFeatureValue(makeIntArray({1}, {language}))},
                                         {"textnorm", MLFeatureValue(makeIntArray({1}, {textnorm}))}}));
        EXPECT_EQ(ProgramRunner::shape(*logits, "ctc_logits"),
                  (std::vector<std::int64_t>{1, bucket + 4, 160}));
        return ProgramRunner::values(*logits, "ctc_logits");
    };
    // Query frames: zh, HAPPY, Speech, withitn; then rows 16, 0, 30 (scripted to 100); padding.
    const auto values = run(8, {level(16), 0.0f, level(30)}, 3, 0, 15);
    // Language 0 moves by 3 to id 3 and textnorm 15 stays 15. Row 16 gives 40 + 16 = 56, row 0 the
    // blank, and row 30 would give 70 without its rowTokens entry. Length 3 in a bucket of 8
    // leaves five padding frames, 12 in all.
    EXPECT_EQ(bestIds(values, 160), (std::vector<std::int64_t>{3, 16, 25, 15, 56, 0, 100, kPadToken,
                                                               kPadToken, kPadToken, kPadToken, kPadToken}));
    // Index 3 is id 3 of query frame 0, which holds the default queryPeak; its neighbour shows
    // that the rest of the row is 0.
    EXPECT_EQ(values[3], 2.0f);
    EXPECT_EQ(values[4], 0.0f);
    // Other query ids and another bucket.
    const auto english = bestIds(run(16, {level(16)}, 1, 1, 14), 160);
    // Language 1 gives id 4. With length 1 the second audio frame, output index 5, is already
    // padding.
    EXPECT_EQ(std::vector<std::int64_t>(english.begin(), english.begin() + 6),
              (std::vector<std::int64_t>{4, 16, 25, 14, 56, kPadToken}));

    // The bucket probe names the frame count for every frame with sound.
    writeEncoder(tmp / "probe", {.frameCounts = {200, 400}, .bucketProbe = true});
    const auto probe = MLModel::load(tmp / "probe" / "SenseVoiceSmall.mlmodelc");
    std::vector<float> speech(400 * 560, 0.0f);
    // Frame 0 alone has sound while the length below is 2, so the three frames checked are one
    // with sound, one silent but valid, and one past the length.
    std::fill_n(speech.begin(), 560, level(16));
    const auto probed = probe->prediction(
        MLDictionaryFeatureProvider({{"speech", MLFeatureValue(makeArray({1, 400, 560}, speech))},
                                     {"speech_lengths", MLFeatureValue(makeIntArray({1}, {2}))},
                                     {"language", MLFeatureValue(makeIntArray({1}, {0}))},
                                     {"textnorm", MLFeatureValue(makeIntArray({1}, {15}))}}));
    const auto probeIds = bestIds(ProgramRunner::values(*probed, "ctc_logits"), 160);
    // Index 4 is the first audio frame, after the four query frames; round(400 / 100) = 4 is added
    // to the probe base.
    EXPECT_EQ(probeIds[4], kProbeBase + 4);
    EXPECT_EQ(probeIds[5], 0);
    EXPECT_EQ(probeIds[6], kPadToken);

    // Row 65 is one past the last level row, 64.
    EXPECT_THROW(writeEncoder(tmp / "bad", {.rowTokens = {{65, 3}}}), std::invalid_argument);
    // At width 100 the default table already fails, because row 60 maps to token 100.
    EXPECT_THROW(writeEncoder(tmp / "bad", {.logitWidth = 100}), std::invalid_argument);
}

}  // namespace
}  // namespace testing::sensevoice
