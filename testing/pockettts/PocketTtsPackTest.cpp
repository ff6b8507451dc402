/*
 * Runs the scripted models of a written pack through the Core ML classes and compares their
 * outputs with values worked out by hand, so that tests built on such a pack can rely on its
 * arithmetic. The fixture writes a default pack into a temporary directory. Each test loads
 * bundles from disk, feeds constant or simply patterned arrays by feature name and reads single
 * elements at computed flat offsets. Caches are filled with a background value that differs from
 * the written rows, which lets a check tell a written slot from an untouched one.
 */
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

// Returns a float32 array with every element set to one value. Positions and valid_len go through
// it too, as float arrays of shape {1}.
std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape, float value) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    std::fill_n(array->data<float>(), array->count(), value);
    return array;
}

class PocketTtsPackTest : public ::testing::Test {
protected:
    // Has to stay declared before root, whose initializer writes the pack below it. The fixture is
    // constructed anew for each test, so no test sees bundles another one added.
    TemporaryDirectory tmp{"voxtil-pocket-pack"};
    const fs::path root = writePack(tmp / "repo", {});
};

// The conditioning models write their rows at the layer's position (keys the row, values minus the
// row) and advance it by the rows written; everything else in the cache stays.
TEST_F(PocketTtsPackTest, ConditioningWritesRowsAtThePosition) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        const auto prefill =
            MLModel::load(root / (split ? "cond_prefill_ane.mlmodelc" : "cond_prefill.mlmodelc"));
        auto conditioning = filled({1, 256, 1024}, 0);
        // Row r holds r + 1 in all 1024 elements, so any element of a cache slot tells which row
        // landed there, and row 0 (value 1) still differs from the 0.5 background.
        for (int k = 0; k < 256 * 1024; ++k)
            conditioning->data<float>()[k] = static_cast<float>(k / 1024 + 1);
        // With position 3 below, five valid rows fill slots 3 to 7 and the position becomes 3 + 5
        // = 8. The other 251 rows must be ignored.
        std::map<std::string, MLFeatureValue> inputs{{"conditioning", MLFeatureValue(conditioning)},
                                                     {"valid_len", MLFeatureValue(filled({1}, 5))}};
        for (int i = 0; i < 6; ++i) {
            const std::string index = std::to_string(i);
            if (split) {
                inputs["k_cache" + index] = MLFeatureValue(filled({1, 512, 16, 64}, 0.5f));
                inputs["v_cache" + index] = MLFeatureValue(filled({1, 512, 16, 64}, 0.5f));
            } else {
                inputs["cache" + index] = MLFeatureValue(filled({2, 1, 512, 16, 64}, 0.5f));
            }
            inputs["position" + index] = MLFeatureValue(filled({1}, 3));
        }
        const auto out = prefill->prediction(MLDictionaryFeatureProvider(inputs));
        // The split layout has fixed output names, while the joint layout's names have to be
        // computed for each layer. Checking the last of the six layers shows that the advance
        // reaches beyond layer 0.
        const std::string position = split ? "new_position5" : positionOutputName(5);
        EXPECT_EQ(out->featureValue(position)->multiArrayValue()->value(0), 8.0);
        if (!split) {
            // Joint outputs have to be matched by name: pairing them with layers by their order
            // would mix up the caches.
            EXPECT_NE(prefill->modelDescription().outputNames.front(), cacheOutputName(0));  // shuffled
        }
        const auto keys = out->featureValue(split ? "new_k_cache2" : cacheOutputName(2))->multiArrayValue();
        const auto values = split ? out->featureValue("new_v_cache2")->multiArrayValue() : keys;
        // A joint cache holds all keys and then all values, each half being 512 slots of 16 × 64 =
        // 1024 elements. The values of slot 3 thus start at 512 × 1024 + 3 × 1024. Split caches
        // are separate arrays, so both start at 0.
        const std::int64_t valueStart = split ? 0 : 512 * 1024;
        // Slots 3 and 7 are the first and last ones written (rows 0 and 4, values 1 and 5); slots
        // 2 and 8 are their neighbours and must keep the background.
        for (const auto& [slot, expected] :
             std::vector<std::pair<int, float>>{{2, 0.5f}, {3, 1}, {7, 5}, {8, 0.5f}}) {
            EXPECT_EQ(keys->value(slot * 1024 + 77), expected) << slot;
            // An expected 0.5 marks an untouched slot, whose value half is not negated. Rows hold
            // whole numbers, so the marker cannot be mistaken for a written row.
            EXPECT_EQ(values->value(valueStart + slot * 1024 + 1023), expected == 0.5f ? 0.5f : -expected)
                << slot;
        }
    }
    // The one-row model of the step path.
    writeConditioner(tmp / "cond_step.mlmodelc", 6, false, false);
    const auto step = MLModel::load(tmp / "cond_step.mlmodelc");
    std::map<std::string, MLFeatureValue> inputs{{"conditioning", MLFeatureValue(filled({1, 1, 1024}, 9))}};
    for (int i = 0; i < 6; ++i) {
        inputs["cache" + std::to_string(i)] = MLFeatureValue(filled({2, 1, 512, 16, 64}, 0));
        // Position 511 is the last slot, so a single row still fits and the returned position
        // equals the capacity, 512.
        inputs["position" + std::to_string(i)] = MLFeatureValue(filled({1}, 511));
    }
    const auto out = step->prediction(MLDictionaryFeatureProvider(inputs));
    const auto cache = out->featureValue(cacheOutputName(4))->multiArrayValue();
    EXPECT_EQ(cache->value(511 * 1024 + 5), 9.0);
    // The very last element of the joint array: values half, slot 511, element 1023.
    EXPECT_EQ(cache->value(2 * 512 * 1024 - 1), -9.0);
    EXPECT_EQ(cache->value(510 * 1024 + 5), 0.0);
    EXPECT_EQ(out->featureValue(positionOutputName(4))->multiArrayValue()->value(0), 512.0);
}

// The step models write the sequence (joint: NaN elements as minus bos_emb) at the position, sum the
// key rows into the transformer output and look the end-of-speech logit up by position.
TEST_F(PocketTtsPackTest, StepModelsWriteTheSequenceAndSumTheKeys) {
    // Only position 3 has its own logit; any other position gives quietEosLogit.
    const fs::path stepRoot =
        writePack(tmp / "eos", {.ane = true, .aneState = false, .eosLogits = {{3, 2.5f}}});
    for (const char* file : {"flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc", "flowlm_step_ane.mlmodelc"}) {
        SCOPED_TRACE(file);
        const bool split = std::string(file) == "flowlm_step_ane.mlmodelc";
        const auto step = MLModel::load(stepRoot / file);
        EXPECT_EQ(step->modelDescription().inputDescriptionsByName.count("bos_emb"), split ? 0u : 1u);
        auto sequence = filled({1, 1, 32}, 2);
        // A single NaN separates the layouts: the joint models replace it using bos_emb, the split
        // one writes it through. It affects only column 1 of the key sums, so the sums read below,
        // at elements 0 and 40, stay finite.
        sequence->data<float>()[1] = NAN;
        // Both layouts share this map, so the split model is also handed a bos_emb that it does
        // not declare.
        std::map<std::string, MLFeatureValue> inputs{{"sequence", MLFeatureValue(sequence)},
                                                     {"bos_emb", MLFeatureValue(filled({32}, 0.25f))}};
        for (int i = 0; i < 6; ++i) {
            const std::string index = std::to_string(i);
            if (split) {
                inputs["k_cache" + index] = MLFeatureValue(filled({1, 512, 16, 64}, 1));
                inputs["v_cache" + index] = MLFeatureValue(filled({1, 512, 16, 64}, 1));
            } else {
                inputs["cache" + index] = MLFeatureValue(filled({2, 1, 512, 16, 64}, 1));
            }
            inputs["position" + index] = MLFeatureValue(filled({1}, 3));
        }
        const auto out = step->prediction(MLDictionaryFeatureProvider(inputs));
        const auto transformer = out->featureValue(split ? "transformer_out" : "var_417")->multiArrayValue();
        EXPECT_EQ(transformer->shape(), (std::vector<std::int64_t>{1, 1, 1024}));
        EXPECT_EQ(transformer->value(0), 511.0 + 2.0);  // 511 rows of 1, then the sequence
        // Also shows that the written row is zero past the sequence: had slot 3 kept its old 1
        // there, the sum would be 512.
        EXPECT_EQ(transformer->value(40), 511.0);       // beyond the sequence's 32 values
        const auto keys = out->featureValue(split ? "new_k_cache0" : cacheOutputName(0))->multiArrayValue();
        if (split)
            EXPECT_TRUE(std::isnan(keys->value(3 * 1024 + 1)));
        else
            EXPECT_EQ(keys->value(3 * 1024 + 1), -0.25);
        const auto values = out->featureValue(split ? "new_v_cache0" : cacheOutputName(0))->multiArrayValue();
        EXPECT_EQ(values->value((split ? 0 : 512 * 1024) + 3 * 1024), -2.0);
        EXPECT_EQ(out->featureValue(split ? "is_eos" : "var_422")->multiArrayValue()->value(0), 2.5);
        EXPECT_EQ(
            out->featureValue(split ? "new_position5" : positionOutputName(5))->multiArrayValue()->value(0),
            4.0);
        // Only layer 0 moves to position 4 while the others stay at 3, so the changed logit shows
        // that the lookup follows position0.
        inputs["position0"] = MLFeatureValue(filled({1}, 4));
        EXPECT_EQ(step->prediction(MLDictionaryFeatureProvider(inputs))
                      ->featureValue(split ? "is_eos" : "var_422")
                      ->multiArrayValue()
                      ->value(0),
                  quietEosLogit);
    }

    // A model that fails from a chosen position, and one without an end-of-speech output.
    writeFlowlmStep(tmp / "failing.mlmodelc", 6, {.failsFrom = 10, .eosOutput = false});
    const auto failing = MLModel::load(tmp / "failing.mlmodelc");
    const auto& outputs = failing->modelDescription().outputNames;
    EXPECT_EQ(std::find(outputs.begin(), outputs.end(), "var_422"), outputs.end());
    std::map<std::string, MLFeatureValue> inputs{{"sequence", MLFeatureValue(filled({1, 1, 32}, 0))},
                                                 {"bos_emb", MLFeatureValue(filled({32}, 0))}};
    for (int i = 0; i < 6; ++i) {
        inputs["cache" + std::to_string(i)] = MLFeatureValue(filled({2, 1, 512, 16, 64}, 0));
        inputs["position" + std::to_string(i)] = MLFeatureValue(filled({1}, 9));
    }
    // Position 9 is the last one that works; the limit of 10 is inclusive, and moving layer 0
    // there is enough to make the prediction throw.
    EXPECT_NO_THROW(failing->prediction(MLDictionaryFeatureProvider(inputs)));
    inputs["position0"] = MLFeatureValue(filled({1}, 10));
    EXPECT_THROW(failing->prediction(MLDictionaryFeatureProvider(inputs)), std::exception);
}

TEST_F(PocketTtsPackTest, DecodersAndTheStatefulModel) {
    const auto flow = MLModel::load(root / "flow_decoder_fused.mlmodelc");
    const auto latent = flow->prediction(
        MLDictionaryFeatureProvider({{"transformer_out", MLFeatureValue(filled({1, 1024}, 0.5f))},
                                     {"latent_init", MLFeatureValue(filled({1, 32}, 0.25f))}}));
    // flowDecoderScale is 1/1024, a power of two, so the sum is exact in float and can be compared
    // for equality. Element 31 is the last of the latent.
    EXPECT_EQ(latent->featureValue("latent_final")->multiArrayValue()->value(31), 0.25 + 0.5 / 1024);

    const auto mimi = MLModel::load(root / "mimi_decoder.mlmodelc");
    std::map<std::string, MLFeatureValue> inputs;
    std::vector<float> values(32);
    // Distinct latent values make the repeat visible: sample 33 takes latent[33 mod 32] =
    // latent[1] = 1.
    for (int k = 0; k < 32; ++k) values[static_cast<std::size_t>(k)] = static_cast<float>(k);
    inputs["latent"] = MLFeatureValue(::testing::makeArray({1, 32}, values));
    // Every state starts at 1 here instead of its initial-state file's value, so the frame counter
    // adds 1 to the audio rather than 0.5.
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
    // The function name selects which function of the bundle is loaded, so the same config serves
    // for both loads once the name is changed.
    config.functionName = "prefill";
    const auto prefill = MLModel::load(root / "pocket_state.mlmodelc", config);
    config.functionName = "generate";
    const auto generate = MLModel::load(root / "pocket_state.mlmodelc", config);
    // A key and a value cache for each of the six layers.
    EXPECT_EQ(generate->modelDescription().stateDescriptionsByName.size(), 12u);
    // One state object, made by generate, is passed to both functions; that is how the prefill
    // result reaches the generate call.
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
    // The prefill call added its valid_len of 3 to the zeroed k_cache0, giving 0.5 + 3. Without
    // that earlier call on the same state the result would be 0.5.
    EXPECT_EQ(frame->featureValue("latent_final")->multiArrayValue()->value(0), 3.5);
    // Position 45 minus the default eosPosition of 40; generate uses the position it is given, not
    // the 3 that prefill returned.
    EXPECT_EQ(frame->featureValue("is_eos")->multiArrayValue()->value(0), 5.0);
}

TEST_F(PocketTtsPackTest, EncodersGiveFrameMeansTimesTheirPattern) {
    std::vector<float> audio(240000);
    // All 1920 samples of frame f equal f × 0.01, so the frame's mean is that same value; 240,000
    // samples make 125 frames.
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
        // The reference is computed in double precision for both variants, hence a tolerance
        // instead of equality, and a wider one for float16.
        const auto expected = encoderRows(audio, options);
        // The first element, row 7 at column 5 (mean 0.07), and the last element, row 124 at
        // column 1023.
        for (const std::int64_t k : {0L, 1024L * 7 + 5, 125L * 1024 - 1})
            EXPECT_NEAR(rows->value(k), expected[static_cast<std::size_t>(k)], half ? 0.01 : 1e-5);
    }
}

}  // namespace
}  // namespace testing::pockettts
