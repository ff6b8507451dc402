#include "testing/pockettts/PocketTtsPack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLState.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace testing::pockettts {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape, float value) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    std::fill_n(array->data<float>(), array->count(), value);
    return array;
}

class PocketTtsPackTest : public ::testing::Test {
protected:
    TemporaryDirectory tmp{"voxtil-pocket-pack"};
    const fs::path root = writePack(tmp / "repo", {});
};

// The cache models of both layouts: every cache and position moves by valid_len (prefill) or the
// position by one (step), and the step's outputs follow the position.
TEST_F(PocketTtsPackTest, CacheModelsAdvanceTheirPositions) {
    const auto prefill = MLModel::load(root / "cond_prefill.mlmodelc");
    std::map<std::string, MLFeatureValue> inputs{{"conditioning", MLFeatureValue(filled({1, 256, 1024}, 0))},
                                                 {"valid_len", MLFeatureValue(filled({1}, 5))}};
    for (int i = 0; i < 6; ++i) {
        inputs["cache" + std::to_string(i)] = MLFeatureValue(filled({2, 1, 512, 16, 64}, 1));
        inputs["position" + std::to_string(i)] = MLFeatureValue(filled({1}, 3));
    }
    const auto out = prefill->prediction(MLDictionaryFeatureProvider(inputs));
    const auto& names = prefill->modelDescription().outputNames;
    EXPECT_NE(std::find(names.begin(), names.end(), cacheOutputName(5)), names.end());
    EXPECT_NE(names.front(), cacheOutputName(0));  // returned shuffled
    EXPECT_EQ(out->featureValue(positionOutputName(5))->multiArrayValue()->value(0), 8.0);
    EXPECT_EQ(out->featureValue(cacheOutputName(2))->multiArrayValue()->value(524288 * 2 - 1), 6.0);

    for (const char* file : {"flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc"}) {
        SCOPED_TRACE(file);
        const auto step = MLModel::load(root / file);
        inputs.erase("conditioning");
        inputs.erase("valid_len");
        inputs["sequence"] = MLFeatureValue(filled({1, 1, 32}, NAN));
        inputs["bos_emb"] = MLFeatureValue(filled({32}, 0));
        const auto stepped = step->prediction(MLDictionaryFeatureProvider(inputs));
        const auto transformer = stepped->featureValue("var_417")->multiArrayValue();
        EXPECT_EQ(transformer->shape(), (std::vector<std::int64_t>{1, 1, 1024}));
        EXPECT_EQ(transformer->value(20), transformerPattern(20) + 3.0);
        EXPECT_EQ(stepped->featureValue("var_422")->multiArrayValue()->value(0), 3.0 - 40.0);
        EXPECT_EQ(stepped->featureValue(positionOutputName(0))->multiArrayValue()->value(0), 4.0);
        EXPECT_EQ(stepped->featureValue(cacheOutputName(0))->multiArrayValue()->value(7), 1.0);
    }

    const auto ane = MLModel::load(root / "flowlm_step_ane.mlmodelc");
    std::map<std::string, MLFeatureValue> split{{"sequence", MLFeatureValue(filled({1, 1, 32}, 0))}};
    for (int i = 0; i < 6; ++i) {
        split["k_cache" + std::to_string(i)] = MLFeatureValue(filled({1, 512, 16, 64}, 2));
        split["v_cache" + std::to_string(i)] = MLFeatureValue(filled({1, 512, 16, 64}, 3));
        split["position" + std::to_string(i)] = MLFeatureValue(filled({1}, 10));
    }
    EXPECT_FALSE(ane->modelDescription().inputDescriptionsByName.count("bos_emb"));
    const auto stepped = ane->prediction(MLDictionaryFeatureProvider(split));
    EXPECT_EQ(stepped->featureValue("new_position5")->multiArrayValue()->value(0), 11.0);
    EXPECT_EQ(stepped->featureValue("new_v_cache5")->multiArrayValue()->value(9), 3.0);
    EXPECT_EQ(stepped->featureValue("is_eos")->multiArrayValue()->value(0), -30.0);
}

TEST_F(PocketTtsPackTest, DecodersAndTheStatefulModel) {
    const auto flow = MLModel::load(root / "flow_decoder_fused.mlmodelc");
    const auto latent = flow->prediction(
        MLDictionaryFeatureProvider({{"transformer_out", MLFeatureValue(filled({1, 1024}, 0.5f))},
                                     {"latent_init", MLFeatureValue(filled({1, 32}, 0.25f))}}));
    EXPECT_EQ(latent->featureValue("latent_final")->multiArrayValue()->value(31), 0.75);

    const auto mimi = MLModel::load(root / "mimi_decoder.mlmodelc");
    std::map<std::string, MLFeatureValue> inputs;
    std::vector<float> values(32);
    for (int k = 0; k < 32; ++k) values[static_cast<std::size_t>(k)] = static_cast<float>(k);
    inputs["latent"] = MLFeatureValue(::testing::makeArray({1, 32}, values));
    for (const MimiState& state : mimiStates()) inputs[state.input] = MLFeatureValue(filled(state.shape, 1));
    const auto decoded = mimi->prediction(MLDictionaryFeatureProvider(inputs));
    const auto audio = decoded->featureValue("var_1941")->multiArrayValue();
    EXPECT_EQ(audio->value(33), 1.0 + 1.0);  // latent[1] + upsample_partial[0]
    for (const MimiState& state : mimiStates())
        EXPECT_EQ(decoded->featureValue(state.output)->multiArrayValue()->value(0), 1.0 + state.step)
            << state.input;
    EXPECT_TRUE(fs::exists(root / "constants_bin" / "mimi_init_state" / "conv0_prev.bin"));

    // The two functions of the stateful model share the half-precision caches.
    MLModelConfiguration config;
    config.functionName = "prefill";
    const auto prefill = MLModel::load(root / "pocket_state.mlmodelc", config);
    config.functionName = "generate";
    const auto generate = MLModel::load(root / "pocket_state.mlmodelc", config);
    EXPECT_EQ(generate->modelDescription().stateDescriptionsByName.size(), 12u);
    const auto state = generate->makeState();
    const auto filledPosition = prefill->prediction(
        MLDictionaryFeatureProvider({{"conditioning", MLFeatureValue(filled({1, 256, 1024}, 0))},
                                     {"valid_len", MLFeatureValue(filled({1}, 3))},
                                     {"position", MLFeatureValue(filled({1}, 0))}}),
        *state);
    EXPECT_EQ(filledPosition->featureValue("new_position")->multiArrayValue()->value(0), 3.0);
    const auto frame = generate->prediction(
        MLDictionaryFeatureProvider({{"sequence", MLFeatureValue(filled({1, 1, 32}, 0))},
                                     {"latent_init", MLFeatureValue(filled({1, 32}, 0.5f))},
                                     {"position", MLFeatureValue(filled({1}, 45))}}),
        *state);
    EXPECT_EQ(frame->featureValue("latent_final")->multiArrayValue()->value(0), 3.5);
    EXPECT_EQ(frame->featureValue("is_eos")->multiArrayValue()->value(0), 5.0);
}

TEST_F(PocketTtsPackTest, EncodersGiveFrameMeansTimesTheirPattern) {
    std::vector<float> audio(240000);
    for (std::size_t k = 0; k < audio.size(); ++k) audio[k] = static_cast<float>(k / 1920) * 0.01f;
    for (const bool half : {false, true}) {
        const EncoderOptions options{half, 1024, true, packEncoderScale};
        const auto encoder =
            MLModel::load(writeMimiEncoder(tmp / (half ? "h.mlmodelc" : "f.mlmodelc"), options));
        const auto out = encoder->prediction(MLDictionaryFeatureProvider(
            {{"audio", MLFeatureValue(::testing::makeArray({1, 1, 240000}, audio))}}));
        const auto rows = out->featureValue("conditioning")->multiArrayValue();
        EXPECT_EQ(rows->shape(), (std::vector<std::int64_t>{1, 125, 1024}));
        EXPECT_EQ(rows->dataType(), half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
        const auto expected = encoderRows(audio, options);
        for (const std::int64_t k : {0L, 1024L * 7 + 5, 125L * 1024 - 1})
            EXPECT_NEAR(rows->value(k), expected[static_cast<std::size_t>(k)], half ? 0.01 : 1e-5);
    }
}

}  // namespace
}  // namespace testing::pockettts
