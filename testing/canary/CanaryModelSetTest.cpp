/*
 * Runs the scripted Canary models one at a time and checks the exact numbers that pass between
 * them, then checks which scripts are refused. The preprocessor's output goes straight into the
 * encoder, while the decoder and the projection get hand-made inputs, so their checks do not
 * depend on the earlier models. The audio is built so that the two nonzero frames within the
 * reported length have levels 0.75 and 0.09375, which are rows 48 and 6 of the script.
 */
#include "testing/canary/CanaryModelSet.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace testing::canary {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;

// Each scripted model on its own: the numbers the recogniser's tests rely on.
TEST(CanaryModelSetTest, TheModelsCarryTheLevelAndTheScriptedTokens) {
    TemporaryDirectory tmp{"voxtil-canary-set"};
    Script script;
    script.rows[48] = {200, 201};
    script.rows[6] = {300};
    writeModelSet(tmp / "set", script);

    // 1,300 samples: frame 0 at 0.75, frame 8 holding 20 samples of 0.75; frames from 9 on are cut.
    std::vector<float> samples(240000, 0.5f);
    std::fill_n(samples.begin(), 160, 0.75f);
    std::fill_n(samples.begin() + 160, 1120, 0.0f);
    // Samples 1280 to 1439 make up frame 8, whose mean is 20 × 0.75 / 160 = 0.09375, exactly 6/64.
    std::fill_n(samples.begin() + 1280, 20, 0.75f);
    // Zeroing the rest of frame 8 keeps the 0.5 background out of its mean. From sample 1440 on
    // the 0.5 stays, so frame 9 reads zero only when the reported length is honoured.
    std::fill_n(samples.begin() + 1300, 140, 0.0f);
    const auto preprocessor = MLModel::load(tmp / "set" / "Preprocessor.mlmodelc");
    const auto mel = preprocessor->prediction(
        MLDictionaryFeatureProvider({{"audio_signal", MLFeatureValue(makeArray({1, 240000}, samples))},
                                     {"audio_length", MLFeatureValue(makeIntArray({1}, {1300}))}}));
    const auto processed = ProgramRunner::values(*mel, "processed");
    EXPECT_EQ(ProgramRunner::shape(*mel, "processed"), (std::vector<std::int64_t>{1, 128, 1501}));
    EXPECT_EQ(ProgramRunner::values(*mel, "processed_length"), std::vector<float>{9});
    for (std::int64_t band : {0, 127}) {
        EXPECT_EQ(processed[static_cast<std::size_t>(band * 1501)], 0.75f);
        EXPECT_FLOAT_EQ(processed[static_cast<std::size_t>(band * 1501 + 8)], 0.09375f);
        EXPECT_EQ(processed[static_cast<std::size_t>(band * 1501 + 9)], 0.0f);  // 0.5 in the audio, cut
    }

    const auto encoder = MLModel::load(tmp / "set" / "EncoderInt4.mlmodelc");
    const auto encoded = encoder->prediction(
        MLDictionaryFeatureProvider({{"features", *mel->featureValue("processed")},
                                     {"features_length", *mel->featureValue("processed_length")}}));
    const auto frames = ProgramRunner::values(*encoded, "encoder");
    EXPECT_EQ(ProgramRunner::shape(*encoded, "encoder"), (std::vector<std::int64_t>{1, 1024, 188}));
    // Units come before frames in this layout, so unit 1 starts at offset 188. Its frames 0, 1 and
    // 2 take mel frames 0, 8 and 16, the last of which is past the cut.
    EXPECT_EQ(frames[188 + 0], 0.75f);  // unit 1, frame 0
    EXPECT_FLOAT_EQ(frames[188 + 1], 0.09375f);
    EXPECT_EQ(frames[188 + 2], 0.0f);
    EXPECT_EQ(frames[1], -1.0f);  // unit 0, frame 1
    // In whole numbers, (9 - 1) / 8 + 1 = 2.
    EXPECT_EQ(ProgramRunner::values(*encoded, "encoder_length"), std::vector<float>{2});

    // The decoder: token times mask, and the loudest of the first 13 frames the mask shows.
    std::vector<float> embeddings(188 * 1024, -1.0f);
    // The decoder takes frames before units, the transpose of the encoder's output, so unit 1 of
    // frame t is at t × 1024 + 1.
    embeddings[1] = 0.25f;
    embeddings[12 * 1024 + 1] = 0.75f;
    embeddings[13 * 1024 + 1] = 1.0f;  // the fourteenth frame is not looked at
    std::vector<float> mask(188, 1.0f);
    const auto decoder = MLModel::load(tmp / "set" / "DecoderInt4.mlmodelc");
    std::vector<std::int32_t> ids(128, 0);
    ids[0] = 13;
    ids[1] = 200;
    std::vector<float> decoderMask(128, 0.0f);
    // Row 0 gets 13 × 1 and row 1 gets 200 × 0, while the level is written to both rows whatever
    // their decoder mask.
    decoderMask[0] = 1;
    const auto decoded = decoder->prediction(MLDictionaryFeatureProvider(
        {{"input_ids", MLFeatureValue(makeIntArray({1, 128}, ids))},
         {"decoder_mask", MLFeatureValue(makeArray({1, 128}, decoderMask))},
         {"encoder_embeddings", MLFeatureValue(makeArray({1, 188, 1024}, embeddings))},
         {"encoder_mask", MLFeatureValue(makeArray({1, 188}, mask))}}));
    const auto rows = ProgramRunner::values(*decoded, "decoder");
    EXPECT_EQ(rows[0], 13.0f);
    EXPECT_EQ(rows[1], 0.75f);
    EXPECT_EQ(rows[1024], 0.0f);  // position 1 is masked
    EXPECT_EQ(rows[1024 + 1], 0.75f);

    const auto projection = MLModel::load(tmp / "set" / "Projection.mlmodelc");
    struct Case {
        float previous, level;
        std::int64_t next;
    };
    // The end token 3 is reached in four ways: after a row's last token (201), at a level without
    // a script (0.5 is row 32), after a token of another row (200 at row 6), and after a token
    // beyond the script range (16053).
    const Case cases[] = {{13, 0.75f, 200}, {200, 0.75f, 201},  {201, 0.75f, 3},  {13, 0.09375f, 300},
                          {13, 0.5f, 3},    {200, 0.09375f, 3}, {16053, 0.75f, 3}};
    for (const auto& c : cases) {
        std::vector<float> hidden(1024, 0.0f);
        hidden[0] = c.previous;
        hidden[1] = c.level;
        const auto logits = ProgramRunner::values(
            *projection->prediction(
                MLDictionaryFeatureProvider({{"hidden", MLFeatureValue(makeArray({1, 1024}, hidden))}})),
            "logits");
        ASSERT_EQ(logits.size(), 16384u);
        EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), c.next) << c.previous;
        // max_element returns the first of equal maxima, so this count is what shows that the
        // winner is the only one.
        EXPECT_EQ(std::count(logits.begin(), logits.end(), 1.0f), 1);
    }
}

TEST(CanaryModelSetTest, ScriptsThatCannotFormAChainAreRefused) {
    TemporaryDirectory tmp{"voxtil-canary-script"};
    // In turn: a repeated token, which would need two successors; the start token; the first id
    // past the 512 allowed; and a negative id. Row 10 itself is valid, so the tokens must cause
    // the refusal.
    for (const auto& tokens : std::vector<std::vector<std::int32_t>>{{200, 200}, {13}, {512}, {-1}}) {
        Script script;
        script.rows[10] = tokens;
        EXPECT_THROW(writeProjection(tmp.path(), script), std::invalid_argument);
    }
    Script script;
    // Levels end at row 64, so here the row is at fault and the token is fine.
    script.rows[65] = {200};
    EXPECT_THROW(writeProjection(tmp.path(), script), std::invalid_argument);
}

}  // namespace
}  // namespace testing::canary
