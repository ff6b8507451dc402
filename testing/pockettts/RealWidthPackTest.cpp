/*
 * Writes the real-width models with one layer into a temporary directory, loads them and runs them
 * in the order synthesis would: prefill, step, flow, decoder. Each output feeds the next model, so
 * a wrong name or shape shows up as a failed prediction or expectation. As the outputs carry no
 * meaning, the tests check positions, which cache slots changed, shapes, and that values are
 * finite. The second test does the same for the stateful model, where the two functions meet only
 * through the shared state.
 */
#include "testing/pockettts/RealWidthPack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace testing::pockettts {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Makes an fp32 array with one value throughout; scalars such as a position are passed as shape
// {1}.
std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape, float value) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < array->count(); ++k) array->data<float>()[k] = value;
    return array;
}

// A NaN from an unset sequence or an overflow in a layer would spread to the outputs, so this
// catches either without knowing the expected numbers.
bool allFinite(const MLMultiArray& array) {
    for (std::int64_t k = 0; k < array.count(); ++k)
        if (!std::isfinite(array.value(k))) return false;
    return true;
}

// One layer of each model runs on the runtime: rows are written at the position, which moves on by
// the rows written, and the outputs have the names and shapes synthesis looks for.
TEST(RealWidthPackTest, OneLayerModelsRunAndKeepTheirContracts) {
    TemporaryDirectory tmp("pockettts-real");
    // The root is an empty directory: the writers use it only to form paths and need no earlier
    // pack.
    writeRealWidthModels(tmp.path(), 1);

    const auto prefill = MLModel::load(tmp / "cond_prefill.mlmodelc");
    // Three of the 256 rows count as valid and start at slot 2, so slots 2 to 4 should change. The
    // cache starts as zeros, which makes any written slot visible.
    const auto prefilled = prefill->prediction(
        MLDictionaryFeatureProvider({{"conditioning", MLFeatureValue(filled({1, 256, 1024}, 0.01f))},
                                     {"valid_len", MLFeatureValue(filled({1}, 3))},
                                     {"cache0", MLFeatureValue(filled({2, 1, 512, 16, 64}, 0))},
                                     {"position0", MLFeatureValue(filled({1}, 2))}}));
    EXPECT_EQ(prefilled->featureValue(positionOutputName(0))->multiArrayValue()->value(0), 5.0);
    // A slot spans 16 × 64 = 1024 numbers and the keys come first, so index s * 1024 is the first
    // key number of slot s.
    const auto cache = prefilled->featureValue(cacheOutputName(0))->multiArrayValue();
    EXPECT_EQ(cache->value(1 * 1024), 0.0);  // before the position
    EXPECT_NE(cache->value(2 * 1024), 0.0);  // the first row written
    EXPECT_EQ(cache->value(5 * 1024), 0.0);  // after the rows

    const auto step = MLModel::load(tmp / "flowlm_step.mlmodelc");
    // The all-NaN sequence stands for the first step and must be replaced by "bos_emb". The cache
    // and position are the prefill's own outputs, which checks that they fit as inputs; the
    // position then goes from 5 to 6.
    const auto stepped = step->prediction(
        MLDictionaryFeatureProvider({{"sequence", MLFeatureValue(filled({1, 1, 32}, NAN))},
                                     {"bos_emb", MLFeatureValue(filled({32}, 0.5f))},
                                     {"cache0", MLFeatureValue(cache)},
                                     {"position0", prefilled->featureValue(positionOutputName(0)).value()}}));
    EXPECT_EQ(stepped->featureValue(positionOutputName(0))->multiArrayValue()->value(0), 6.0);
    const auto transformer = stepped->featureValue("var_417")->multiArrayValue();
    EXPECT_EQ(transformer->shape(), (std::vector<std::int64_t>{1, 1, 1024}));
    EXPECT_TRUE(allFinite(*transformer));
    EXPECT_LT(stepped->featureValue("var_422")->multiArrayValue()->value(0), -4.0);

    const auto flow = MLModel::load(tmp / "flow_decoder_fused.mlmodelc");
    // The flow model takes [1, 1024] and the step returned [1, 1, 1024], so the numbers are copied
    // into a flatter array.
    auto flat = filled({1, 1024}, 0);
    for (int d = 0; d < 1024; ++d) flat->data<float>()[d] = static_cast<float>(transformer->value(d));
    const auto latent = flow->prediction(MLDictionaryFeatureProvider(
        {{"transformer_out", MLFeatureValue(flat)}, {"latent_init", MLFeatureValue(filled({1, 32}, 0.1f))}}));
    EXPECT_TRUE(allFinite(*latent->featureValue("latent_final")->multiArrayValue()));

    const auto mimi = MLModel::load(tmp / "mimi_decoder.mlmodelc");
    std::map<std::string, MLFeatureValue> inputs{{"latent", latent->featureValue("latent_final").value()},
                                                 {"conv_final_prev", MLFeatureValue(filled({1, 16, 4}, 0))}};
    const std::map<std::string, int> stages{{"convtr0_partial", 256},
                                            {"convtr1_partial", 128},
                                            {"convtr2_partial", 64},
                                            {"res0_conv0_prev", 32},
                                            {"res1_conv0_prev", 16}};
    // Zero frames are the state at the start of a stream. The channel counts must equal those of
    // the decoder's stages, as its inputs have fixed shapes.
    for (const auto& [name, channels] : stages) inputs[name] = MLFeatureValue(filled({1, channels, 6}, 0));
    const auto decoded = mimi->prediction(MLDictionaryFeatureProvider(inputs));
    const auto audio = decoded->featureValue("var_1941")->multiArrayValue();
    EXPECT_EQ(audio->shape(), (std::vector<std::int64_t>{1, 1, 1920}));
    EXPECT_TRUE(allFinite(*audio));
    // Returned states must have the shape of the inputs they replace on the next call: 6 frames
    // for a stage, 4 for the final convolution.
    EXPECT_EQ(decoded->featureValue("var_101")->multiArrayValue()->shape(),
              (std::vector<std::int64_t>{1, 256, 6}));
    EXPECT_EQ(decoded->featureValue("var_200")->multiArrayValue()->shape(),
              (std::vector<std::int64_t>{1, 16, 4}));
}

// The stateful model's two functions share the half-precision caches of the state: "prefill" writes
// its rows at the position and moves it on by them; "generate" writes its one row there, and its
// latent and end-of-speech logit have the contract's shapes (the logit is position - eosPosition).
TEST(RealWidthPackTest, OneLayerStatefulModelWritesItsRowsIntoTheState) {
    TemporaryDirectory tmp("pockettts-real-state");
    writeRealWidthStateModels(tmp.path(), 1, 40);
    platform::coreml::MLModelConfiguration config;
    // The same bundle is loaded twice, and the function name in the configuration selects which of
    // its two functions a model runs.
    config.functionName = "prefill";
    const auto prefill = MLModel::load(tmp / "pocket_state.mlmodelc", config);
    config.functionName = "generate";
    const auto generate = MLModel::load(tmp / "pocket_state.mlmodelc", config);
    // The state is made by the "generate" model but first used by "prefill", so the test also
    // covers that the two functions accept the same state.
    const auto state = generate->makeState();
    const auto prefilled = prefill->prediction(
        MLDictionaryFeatureProvider({{"conditioning", MLFeatureValue(filled({1, 256, 1024}, 0.01f))},
                                     {"valid_len", MLFeatureValue(filled({1}, 3))},
                                     {"position", MLFeatureValue(filled({1}, 2))}}),
        *state);
    EXPECT_EQ(prefilled->featureValue("new_position")->multiArrayValue()->value(0), 5.0);
    // The position is passed by hand, since it is not part of the state; 5 is what the prefill
    // returned.
    const auto stepped = generate->prediction(
        MLDictionaryFeatureProvider({{"sequence", MLFeatureValue(filled({1, 1, 32}, NAN))},
                                     {"latent_init", MLFeatureValue(filled({1, 32}, 0.1f))},
                                     {"position", MLFeatureValue(filled({1}, 5))}}),
        *state);
    const auto latent = stepped->featureValue("latent_final")->multiArrayValue();
    EXPECT_EQ(latent->shape(), (std::vector<std::int64_t>{1, 32}));
    EXPECT_TRUE(allFinite(*latent));
    // The position minus the end position, 5 - 40.
    EXPECT_EQ(stepped->featureValue("is_eos")->multiArrayValue()->value(0), -35.0);
    // Prefill filled slots 2 to 4 and the step slot 5, so slots 1 and 6 on either side must still
    // be zero. Finding both sets of rows in one cache shows that the step kept what the prefill
    // wrote.
    for (const std::string name : {"k_cache0", "v_cache0"})
        state->withMultiArray(name, [&](MLMultiArray& cache) {
            SCOPED_TRACE(name);
            EXPECT_EQ(cache.dataType(), MLMultiArrayDataType::float16);
            EXPECT_EQ(cache.value(1 * 1024), 0.0);  // before the position
            EXPECT_NE(cache.value(2 * 1024), 0.0);  // the first prefill row
            EXPECT_NE(cache.value(5 * 1024), 0.0);  // the generated row
            EXPECT_EQ(cache.value(6 * 1024), 0.0);  // after it
        });
}

}  // namespace
}  // namespace testing::pockettts
