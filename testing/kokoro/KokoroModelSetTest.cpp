/*
 * Writes the stage bundles into a temporary folder, loads them back through MLModel and checks
 * what they describe and compute. One test compares input types and ranges with and without
 * metadata.json, and another runs the stages from ids to audio. In that run each stage's outputs
 * are copied into the element type the next stage's input declares, so the stages must run in
 * chain order. The last test covers a bundle without the flexible-shape attribute, a stage swapped
 * for the caller's own, and the list of files a mandarin folder reports.
 */
#include "testing/kokoro/KokoroModelSet.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/MilText.h"
#include "testing/coreml/ProgramRunner.h"

namespace testing::kokoro {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLMultiArrayShapeConstraintType;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The text stops before the ranges, so finding it shows that the attribute is present whatever the
// stage's shapes are.
const std::string kAttribute = "[FlexibleShapeInformation =";

// Runs one prediction from name and array pairs. The pairs pass through a map, so their order does
// not matter and a name given twice keeps its last array.
std::shared_ptr<platform::coreml::MLFeatureProvider> run(
    const MLModel& model, const std::vector<std::pair<std::string, ArrayPtr>>& inputs) {
    std::map<std::string, MLFeatureValue> features;
    for (const auto& [name, array] : inputs) features[name] = MLFeatureValue(array);
    return model.prediction(MLDictionaryFeatureProvider(features));
}

// `name` must be an output the provider holds, because the result is dereferenced without a check.
ArrayPtr output(const platform::coreml::MLFeatureProvider& provider, const std::string& name) {
    return provider.featureValue(name)->multiArrayValue();
}

// A copy of an output in another element type, as the chain makes between stages.
ArrayPtr copyAs(const platform::coreml::MLFeatureProvider& provider, const std::string& name,
                MLMultiArrayDataType type) {
    // The shape is kept and the values pass through a float vector, so one route serves float16 to
    // float32 and the reverse.
    const ArrayPtr array = output(provider, name);
    return makeArray(array->shape(), array->toFloatVector(), type);
}

// The features, element types and ranges the chain binds, read back by the runtime; from the
// program's own attribute when the bundle has no metadata.json.
TEST(KokoroModelSetTest, StagesDescribeTheFeaturesTheChainBinds) {
    TemporaryDirectory tmp{"voxtil-kokoro-set"};
    writeStageBundles(tmp.path());
    struct Case {
        std::string bundle, input;
        MLMultiArrayDataType type;
        Ranges ranges;
    };
    // Empty ranges stand for an input of fixed shape. The upper bounds follow from 2,000 frames: 2
    // × 2,000 = 4,000 curve values and 600 × 2,000 = 1,200,000 samples.
    const Case cases[] = {
        {"KokoroAlbert.mlmodelc", "input_ids", MLMultiArrayDataType::int32, {{1, 1}, {1, 512}}},
        {"KokoroPostAlbert.mlmodelc", "bert_dur", MLMultiArrayDataType::float16, {{1, 1}, {1, 512}, {8, 8}}},
        {"KokoroPostAlbert.mlmodelc", "speed", MLMultiArrayDataType::float16, {}},
        {"KokoroProsody_v2.mlmodelc", "en", MLMultiArrayDataType::float16, {{1, 1}, {8, 8}, {1, 2000}}},
        {"KokoroNoise_v2.mlmodelc", "F0_curve", MLMultiArrayDataType::float32, {{1, 1}, {2, 4000}}},
        {"KokoroNoise_v2.mlmodelc", "style_timbre", MLMultiArrayDataType::float32, {}},
        {"KokoroVocoder.mlmodelc", "x_source_1", MLMultiArrayDataType::float16, {{1, 1}, {1, 1}, {2, 4000}}},
        {"KokoroVocoder_v2.mlmodelc", "style_timbre", MLMultiArrayDataType::float16, {}},
        {"KokoroTail_v2.mlmodelc", "x_pre", MLMultiArrayDataType::float32, {{1, 1}, {1, 1}, {600, 1200000}}},
    };
    // The pass with metadata must come first, since the other one deletes metadata.json from the
    // same bundles and nothing writes it back.
    for (bool withMetadata : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.bundle + " " + c.input + (withMetadata ? "" : " (program only)"));
            const fs::path bundle = tmp / c.bundle;
            // Without this text in the program, the second pass would have no other source for the
            // ranges.
            EXPECT_NE(platform::foundation::readFile(bundle / "model.mil").find(kAttribute),
                      std::string::npos);
            // Some bundles appear in two cases. Removing a file that is already gone returns false
            // and does not throw, so the second case goes through.
            if (!withMetadata) fs::remove(bundle / "metadata.json");
            const auto model = MLModel::load(bundle);
            const auto& inputs = model->modelDescription().inputDescriptionsByName;
            // An assertion rather than an expectation, because `at` below would throw on a missing
            // name.
            ASSERT_TRUE(inputs.count(c.input));
            const auto& constraint = *inputs.at(c.input).multiArrayConstraint;
            EXPECT_EQ(constraint.dataType, c.type);
            // An input of fixed shape reports no constraint kind, so its sizes are not compared
            // here.
            if (c.ranges.empty()) {
                EXPECT_EQ(constraint.shapeConstraint.type, MLMultiArrayShapeConstraintType::unspecified);
            } else {
                EXPECT_EQ(constraint.shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
                EXPECT_EQ(constraint.shapeConstraint.sizeRangeForDimension, c.ranges);
            }
        }
    }
    // The loop has removed metadata.json from this bundle and from the vocoder below, so these
    // output names and their order are read from the program.
    const auto postAlbert = MLModel::load(tmp / "KokoroPostAlbert.mlmodelc")->modelDescription();
    EXPECT_EQ(postAlbert.outputNames, (std::vector<std::string>{"duration", "d", "t_en"}));
    EXPECT_EQ(MLModel::load(tmp / "KokoroVocoder_v2.mlmodelc")->modelDescription().outputNames,
              std::vector<std::string>{"x_pre"});
}

// Ids 0, 43, 61, 0 at speed 2 take one frame each: four frames, 2,400 samples, each frame's first
// two parts its id / 1000 (through asr and through F0), the third 0 (N is 1).
TEST(KokoroModelSetTest, AChainRunThroughTheStagesFollowsTheIds) {
    TemporaryDirectory tmp{"voxtil-kokoro-set"};
    writeStageBundles(tmp.path());
    // Each call loads the bundle afresh, and the pointer is dropped once the prediction returns.
    // The outputs read later must not depend on it.
    const auto load = [&](const std::string& name) { return MLModel::load(tmp / name); };
    const std::vector<std::int32_t> ids{0, 43, 61, 0};
    const std::int64_t T = 4;
    // Entry 0 is 1, a neutral factor for the stages that multiply by it. The other entries run
    // from 2 to 128, so reading a wrong one would change the expected numbers.
    std::vector<float> styleRow(kStyleWidth);
    for (std::size_t k = 0; k < styleRow.size(); ++k) styleRow[k] = 1.0f + static_cast<float>(k);

    // The mask is 1 for the four ids, so no position is zeroed and channel values equal the ids.
    const auto albert = run(
        *load("KokoroAlbert.mlmodelc"),
        {{"input_ids", makeIntArray({1, T}, ids)}, {"attention_mask", makeIntArray({1, T}, {1, 1, 1, 1})}});
    EXPECT_EQ(ProgramRunner::shape(*albert, "bert_dur"), (std::vector<std::int64_t>{1, T, kChannels}));
    const auto post = run(*load("KokoroPostAlbert.mlmodelc"),
                          {{"bert_dur", copyAs(*albert, "bert_dur", MLMultiArrayDataType::float16)},
                           {"input_ids", makeIntArray({1, T}, ids)},
                           {"style_s", makeArray({1, kStyleWidth}, styleRow, MLMultiArrayDataType::float16)},
                           {"speed", makeArray({1}, {2.0f}, MLMultiArrayDataType::float16)},
                           {"attention_mask", makeIntArray({1, T}, {1, 1, 1, 1})}});
    // Two frames per id, divided by speed 2 and multiplied by style entry 0, which is 1, gives 1.
    EXPECT_EQ(ProgramRunner::values(*post, "duration"), (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(ProgramRunner::shape(*post, "t_en"), (std::vector<std::int64_t>{1, kChannels, T}));
    // t_en is [1, 8, 4], so index 8 × 4 − 2 = 30 is channel 7 at position 2, the id 61. An output
    // left untransposed would hold another id there.
    EXPECT_EQ(ProgramRunner::values(*post, "t_en")[kChannels * T - 2], 61.0f);

    // The chain's CPU alignment with one frame per id: en is d transposed, asr is t_en.
    const auto aligned = run(*load("KokoroAlignment.mlmodelc"),
                             {{"d", copyAs(*post, "d", MLMultiArrayDataType::float16)},
                              {"t_en", copyAs(*post, "t_en", MLMultiArrayDataType::float16)}});
    const auto prosody =
        run(*load("KokoroProsody_v2.mlmodelc"),
            {{"en", copyAs(*aligned, "en", MLMultiArrayDataType::float16)},
             {"style_s", makeArray({1, kStyleWidth}, styleRow, MLMultiArrayDataType::float16)}});
    // Ten times the id, twice per frame: 43 gives 430, 430.
    EXPECT_EQ(ProgramRunner::values(*prosody, "F0"), (std::vector<float>{0, 0, 430, 430, 610, 610, 0, 0}));
    EXPECT_EQ(ProgramRunner::values(*prosody, "N"), (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1}));

    const auto noise = run(*load("KokoroNoise_v2.mlmodelc"),
                           {{"F0_curve", copyAs(*prosody, "F0", MLMultiArrayDataType::float32)},
                            {"style_timbre", makeArray({1, kStyleWidth}, styleRow)}});
    EXPECT_EQ(ProgramRunner::shape(*noise, "x_source_0"), (std::vector<std::int64_t>{1, 1, 8}));
    // Index 2 is the first value of frame 1, and the style factor of 1 leaves it at 430.
    EXPECT_EQ(ProgramRunner::values(*noise, "x_source_1")[2], 430.0f);

    // Both vocoders must lead to the same audio; they differ in the element type of x_pre, which
    // is checked before the tail's input is made from it.
    for (const std::string vocoder : {"KokoroVocoder.mlmodelc", "KokoroVocoder_v2.mlmodelc"}) {
        SCOPED_TRACE(vocoder);
        const auto fp16 = MLMultiArrayDataType::float16;
        const auto voiced =
            run(*load(vocoder), {{"asr", copyAs(*aligned, "asr", fp16)},
                                 {"F0_curve", copyAs(*prosody, "F0", fp16)},
                                 {"N_pred", copyAs(*prosody, "N", fp16)},
                                 {"x_source_0", copyAs(*noise, "x_source_0", fp16)},
                                 {"x_source_1", copyAs(*noise, "x_source_1", fp16)},
                                 {"style_timbre", makeArray({1, kStyleWidth}, styleRow, fp16)}});
        EXPECT_EQ(output(*voiced, "x_pre")->dataType(),
                  vocoder == "KokoroVocoder.mlmodelc" ? fp16 : MLMultiArrayDataType::float32);
        const auto tail = run(*load("KokoroTail_v2.mlmodelc"),
                              {{"x_pre", copyAs(*voiced, "x_pre", MLMultiArrayDataType::float32)}});
        const auto audio = ProgramRunner::values(*tail, "audio");
        ASSERT_EQ(audio.size(), 4u * kSamplesPerFrame);
        EXPECT_EQ(audio[0], 0.0f);
        // Frame 1 starts at sample 600 with asr, 43 / 1000. Sample 800 starts its second part, 430
        // / 10 / 1000, the same number by way of F0. Sample 1,199 ends the third part, where N − 1
        // is 0.
        EXPECT_FLOAT_EQ(audio[kSamplesPerFrame], 0.043f);
        EXPECT_FLOAT_EQ(audio[kSamplesPerFrame + kSamplesPerPart], 0.043f);
        EXPECT_EQ(audio[2 * kSamplesPerFrame - 1], 0.0f);
        // Sample 1,399 is the last one of frame 2's first part, so this pins the end of a part as
        // the checks above pin its start.
        EXPECT_FLOAT_EQ(audio[2 * kSamplesPerFrame + kSamplesPerPart - 1], 0.061f);
        EXPECT_EQ(audio[3 * kSamplesPerFrame], 0.0f);
    }
}

// A legacy bundle lacks only the attribute: same features, still runnable. A replaced stage keeps
// its bundle name and contract with a program of the caller's.
TEST(KokoroModelSetTest, LegacyAndReplacedStages) {
    TemporaryDirectory tmp{"voxtil-kokoro-set"};
    ModelSetOptions options;
    options.legacy = {"KokoroVocoder.mlmodelc"};
    // This program flattens x_pre and leaves out the default division by 1000, so the two tails
    // give different audio for the same input.
    Stage tail = defaultStage("KokoroTail_v2.mlmodelc");
    tail.body =
        mil::let("tensor<fp32, [1, ?]>", "audio", "reshape(x = x_pre, shape = " + mil::ints({1, -1}) + ")");
    options.stages.emplace(tail.bundleName, tail);
    options.float32Vocoder = false;
    const auto written = writeRepository(tmp.path(), Repository::mandarin, options);
    // Seven stage bundles, vocab.json, the default voice and the g2pw bundle make ten; the float32
    // vocoder is switched off.
    EXPECT_EQ(written.size(), 10u);
    for (const auto& path : written) EXPECT_TRUE(fs::exists(tmp / path)) << path;
    EXPECT_FALSE(fs::exists(tmp / "KokoroVocoder_v2.mlmodelc"));
    EXPECT_EQ(fs::file_size(tmp / "voices/zf_001.bin"), 522240u);

    const std::string legacy = platform::foundation::readFile(tmp / "KokoroVocoder.mlmodelc/model.mil");
    EXPECT_EQ(legacy.find(kAttribute), std::string::npos);
    // Leaving out the attribute applies to the listed bundle alone, so its neighbour still has it.
    EXPECT_NE(platform::foundation::readFile(tmp / "KokoroNoise_v2.mlmodelc/model.mil").find(kAttribute),
              std::string::npos);
    const auto vocoder = MLModel::load(tmp / "KokoroVocoder.mlmodelc");
    EXPECT_EQ(vocoder->modelDescription().inputDescriptionsByName.size(), 6u);

    // An input of 7 comes back as 7, where the default tail would answer 0.007.
    const auto replaced = run(*MLModel::load(tmp / "KokoroTail_v2.mlmodelc"),
                              {{"x_pre", makeArray({1, 1, 600}, std::vector<float>(600, 7.0f))}});
    EXPECT_EQ(ProgramRunner::values(*replaced, "audio"), std::vector<float>(600, 7.0f));
    EXPECT_THROW(defaultStage("KokoroVocoder_v3.mlmodelc"), std::out_of_range);
}

}  // namespace
}  // namespace testing::kokoro
