/*
 * Writes whole model sets to a temporary folder, loads the bundles back through MLModel and checks
 * their outputs number by number. The first test follows the path of the audio: samples become
 * frame levels, hand-made speech rows go through the encoder in two buckets, and the encoder's own
 * output feeds the alpha model. The decoder is then driven with hand-built rows, so that one
 * condition at a time can be broken. The second test checks element types at half precision and
 * the shapes of the deliberately odd outputs. Comparisons are exact, which works because the
 * numbers used are binary fractions.
 */
#include "testing/paraformer/ParaformerModelSet.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace testing::paraformer {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArrayDataType;

// A later value replaces the best one only when it is strictly greater, so ties go to the lowest
// index. A row of equal logits therefore gives 0, the blank's id. `values` must hold at least rows
// * width numbers.
std::vector<std::int64_t> argmaxRows(const std::vector<float>& values, std::int64_t rows,
                                     std::int64_t width) {
    std::vector<std::int64_t> best;
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t index = 0;
        for (std::int64_t j = 1; j < width; ++j)
            if (values[static_cast<std::size_t>(r * width + j)] >
                values[static_cast<std::size_t>(r * width + index)])
                index = j;
        best.push_back(index);
    }
    return best;
}

// Each scripted model on its own: the numbers the recogniser's tests rely on.
TEST(ParaformerModelSetTest, TheModelsCarryTheLevelTheBucketAndTheScript) {
    TemporaryDirectory tmp{"voxtil-paraformer-set"};
    // Bucket 256 has its own script, while bucket 128 falls back to 300, 301, 302, so the two
    // selectors tried on the decoder below must give different tokens.
    Script script{.tokens = {300, 301, 302}, .byBucket = {{256, {5, 6}}}};
    writeModelSet(tmp / "set", script, {.paddingAlpha = 0.75f});

    // Three frames of levels 0.25, 0.5 and 0 (scaled as the recogniser scales), and 100 samples more
    // that make no frame.
    const auto audio = levelAudio({{160, 0.25f * 32768}, {160, 0.5f * 32768}, {260, 0.0f}});
    const auto preprocessor = MLModel::load(tmp / "set" / "ParaformerPreprocessor.mlmodelc");
    const auto features = preprocessor->prediction(MLDictionaryFeatureProvider(
        {{"waveform", MLFeatureValue(makeArray({1, static_cast<std::int64_t>(audio.size())}, audio))}}));
    // 160 + 160 + 260 = 580 samples, and 580 / 160 gives 3 whole frames.
    EXPECT_EQ(ProgramRunner::shape(*features, "features"), (std::vector<std::int64_t>{1, 3, 560}));
    const auto levels = ProgramRunner::values(*features, "features");
    // Values 0 to 559 belong to frame 0 and frame 1 starts at 560, so both ends of the first frame
    // are checked.
    EXPECT_EQ(levels[0], 0.25f);
    EXPECT_EQ(levels[559], 0.25f);
    EXPECT_EQ(levels[560], 0.5f);
    EXPECT_EQ(levels[2 * 560 + 7], 0.0f);

    std::vector<float> speech(256 * 560, 0.0f);
    std::fill_n(speech.begin(), 560, 0.25f);
    std::fill_n(speech.begin() + 560, 560, 0.5f);
    const auto encoder = MLModel::load(tmp / "set" / "ParaformerEncoder.mlmodelc");
    for (const std::int64_t bucket : {128, 256}) {
        SCOPED_TRACE(bucket);
        // The first pass cuts the buffer to 128 rows and the second grows it back to 256, filling
        // with zeros. The two frames at the front survive both, and row 2 stays a valid frame of
        // level 0.
        speech.resize(static_cast<std::size_t>(bucket * 560), 0.0f);
        const auto encoded = encoder->prediction(
            MLDictionaryFeatureProvider({{"speech", MLFeatureValue(makeArray({1, bucket, 560}, speech))},
                                         {"speech_lengths", MLFeatureValue(makeIntArray({1}, {3}))}}));
        EXPECT_EQ(ProgramRunner::shape(*encoded, "enc_out"), (std::vector<std::int64_t>{1, bucket, 512}));
        const auto rows = ProgramRunner::values(*encoded, "enc_out");
        EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 5),
                  (std::vector<float>{0.25f, bucket / 128.0f, 1, 3.0f / 512, 0}));
        EXPECT_EQ(rows[512], 0.5f);
        EXPECT_EQ(rows[2 * 512], 0.0f);
        // Frame 2 is silent but real: its level is 0 while unit 2 is 1. That unit is what tells it
        // from padding.
        EXPECT_EQ(rows[2 * 512 + 2], 1.0f);
        // Padding rows: the padding alpha and nothing else.
        EXPECT_EQ(std::vector<float>(rows.begin() + 3 * 512, rows.begin() + 3 * 512 + 4),
                  (std::vector<float>{0.75f, 0, 0, 0}));

        const auto alphaModel = MLModel::load(tmp / "set" / "ParaformerCifAlphas.mlmodelc");
        const auto weighted = alphaModel->prediction(
            MLDictionaryFeatureProvider({{"enc_out", *encoded->featureValue("enc_out")}}));
        const auto alphas = ProgramRunner::values(*weighted, "alphas");
        EXPECT_EQ(ProgramRunner::shape(*weighted, "alphas"), (std::vector<std::int64_t>{1, bucket}));
        // The fourth alpha belongs to the first row past speech_lengths. 0.75 equals none of the
        // three levels, so a padding row cannot pass for a frame here.
        EXPECT_EQ(std::vector<float>(alphas.begin(), alphas.begin() + 4),
                  (std::vector<float>{0.25f, 0.5f, 0.0f, 0.75f}));
    }

    // The decoder: three valid encoder rows of bucket 128 (or 256), two embeddings.
    const auto decoder = MLModel::load(tmp / "set" / "ParaformerDecoder.mlmodelc");
    // Builds one set of decoder inputs and returns the best ids of the first four positions. With
    // selector 1 or 2, elen 3, tn 2, no strays and the default length the contract holds; changing
    // one of the later arguments breaks one condition.
    const auto decode = [&](float selector, std::int32_t elen, std::int32_t tn, float strayRow,
                            float strayToken, float encoderLength = 3) {
        std::vector<float> enc(512 * 512, 0.0f), ac(128 * 512, 0.0f);
        for (int t = 0; t < 3; ++t) {
            enc[static_cast<std::size_t>(t * 512 + 1)] = selector;
            enc[static_cast<std::size_t>(t * 512 + 2)] = 1.0f;
            enc[static_cast<std::size_t>(t * 512 + 3)] = encoderLength / 512;
        }
        // Row 3 is the first after the three valid ones. The stray goes into unit 0, so the unit-2
        // sum stays 3 and agrees with elen; what remains to object to is the row that should be
        // empty.
        enc[3 * 512] = strayRow;
        ac[2] = 1.0f;
        // A weight of 0.5 is enough for the token to be read, since the decoder asks for a value
        // above 0 and not for a full 1.
        ac[512 + 2] = 0.5f;
        ac[5 * 512 + 2] = strayToken;
        const auto decoded = decoder->prediction(
            MLDictionaryFeatureProvider({{"enc", MLFeatureValue(makeArray({1, 512, 512}, enc))},
                                         {"elen", MLFeatureValue(makeIntArray({1}, {elen}))},
                                         {"ac", MLFeatureValue(makeArray({1, 128, 512}, ac))},
                                         {"tn", MLFeatureValue(makeIntArray({1}, {tn}))}}));
        EXPECT_EQ(ProgramRunner::shape(*decoded, "logits"), (std::vector<std::int64_t>{1, 128, 512}));
        const auto best = argmaxRows(ProgramRunner::values(*decoded, "logits"), 128, 512);
        return std::vector<std::int64_t>(best.begin(), best.begin() + 4);
    };
    // Token 302 is not reached: tn is 2, so positions 2 and 3 give the blank.
    EXPECT_EQ(decode(1.0f, 3, 2, 0, 0), (std::vector<std::int64_t>{300, 301, 0, 0}));
    EXPECT_EQ(decode(2.0f, 3, 2, 0, 0), (std::vector<std::int64_t>{5, 6, 0, 0}));
    const std::vector<std::int64_t> mismatch(4, kMismatchToken);
    EXPECT_EQ(decode(1.0f, 3, 1, 0, 0), mismatch);       // tn leaves out an embedding
    EXPECT_EQ(decode(1.0f, 4, 2, 0, 0), mismatch);       // elen is not the number of rows
    EXPECT_EQ(decode(1.0f, 3, 2, 0.5f, 0), mismatch);    // a row beyond elen holds something
    EXPECT_EQ(decode(1.0f, 3, 2, 0, 0.5f), mismatch);    // an embedding beyond tn holds something
    EXPECT_EQ(decode(1.0f, 3, 2, 0, 0, 128), mismatch);  // the encoder was told another length

    // With logits 512 wide the ids run from 0 to 511, so 512 has no place to go.
    EXPECT_THROW(writeDecoder(tmp / "bad", {.tokens = {512}}), std::invalid_argument);
    // Id 1 is absent, and an array has no way to leave an id out.
    EXPECT_THROW(vocabJson({{0, "a"}, {2, "b"}}, VocabularyForm::array), std::invalid_argument);
}

TEST(ParaformerModelSetTest, HalfPrecisionOutputsAndMisfitsHaveTheirShapes) {
    TemporaryDirectory tmp{"voxtil-paraformer-half"};
    writeModelSet(tmp / "set", {.tokens = {3}},
                  {.fp16Features = true, .fp16EncoderOutput = true, .fp16Alphas = true, .fp16Logits = true});
    const auto audio = levelAudio({{320, 0.5f * 32768}});
    const auto features = MLModel::load(tmp / "set" / "ParaformerPreprocessor.mlmodelc")
                              ->prediction(MLDictionaryFeatureProvider(
                                  {{"waveform", MLFeatureValue(makeArray({1, 320}, audio))}}));
    EXPECT_EQ(features->featureValue("features")->multiArrayValue()->dataType(),
              MLMultiArrayDataType::float16);
    // Value 600 lies in the second frame (560 to 1119), and 0.5 is exact in half precision too.
    EXPECT_EQ(ProgramRunner::values(*features, "features")[600], 0.5f);

    std::vector<float> speech(128 * 560, 0.0f);
    // 1120 = 2 * 560: two full frames, matching the length of 2 passed with them.
    std::fill_n(speech.begin(), 1120, 0.5f);
    const auto encoded = MLModel::load(tmp / "set" / "ParaformerEncoder.mlmodelc")
                             ->prediction(MLDictionaryFeatureProvider(
                                 {{"speech", MLFeatureValue(makeArray({1, 128, 560}, speech))},
                                  {"speech_lengths", MLFeatureValue(makeIntArray({1}, {2}))}}));
    EXPECT_EQ(encoded->featureValue("enc_out")->multiArrayValue()->dataType(), MLMultiArrayDataType::float16);
    const auto weighted =
        MLModel::load(tmp / "set" / "ParaformerCifAlphas.mlmodelc")
            ->prediction(MLDictionaryFeatureProvider({{"enc_out", *encoded->featureValue("enc_out")}}));
    EXPECT_EQ(weighted->featureValue("alphas")->multiArrayValue()->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(ProgramRunner::values(*weighted, "alphas")[1], 0.5f);

    // One odd output: the option that causes it, the bundle to load, the output to look at and the
    // shape it must have.
    struct Case {
        Misfit misfit;
        std::string model;
        std::string output;
        std::vector<std::int64_t> shape;
    };
    const Case cases[] = {
        {Misfit::featuresRank2, "ParaformerPreprocessor", "features", {2, 560}},
        {Misfit::featuresNarrow, "ParaformerPreprocessor", "features", {1, 2, 100}},
        {Misfit::encoderShortRows, "ParaformerEncoder", "enc_out", {1, 64, 512}},
        {Misfit::encoderNarrow, "ParaformerEncoder", "enc_out", {1, 128, 256}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + c.output);
        // `c` refers to the array's own element, so its address gives the index 0 to 3; iterating
        // by value would break the subtraction. Each case gets a folder of its own.
        const auto folder = tmp / ("misfit-" + std::to_string(&c - cases));
        writeModelSet(folder, {.tokens = {3}}, {.misfit = c.misfit});
        const auto model = MLModel::load(folder / (c.model + ".mlmodelc"));
        const auto result = c.model == "ParaformerPreprocessor"
                                ? model->prediction(MLDictionaryFeatureProvider(
                                      {{"waveform", MLFeatureValue(makeArray({1, 320}, audio))}}))
                                : model->prediction(MLDictionaryFeatureProvider(
                                      {{"speech", MLFeatureValue(makeArray({1, 128, 560}, speech))},
                                       {"speech_lengths", MLFeatureValue(makeIntArray({1}, {2}))}}));
        EXPECT_EQ(ProgramRunner::shape(*result, c.output), c.shape);
    }
}

}  // namespace
}  // namespace testing::paraformer
