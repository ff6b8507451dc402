#include "testing/neutts/NeuTtsModelSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "testing/TemporaryDirectory.h"

namespace testing::neutts {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The timing layer is a working model: each step writes its key and value rows at cur_len of the
// half-precision state and attends over what is there (checked at a narrow hidden width); with a batch
// of two every row writes and reads its own cache rows. Both attention forms compute the same layer:
// the spelled-out one (mask, scale, softmax over the state, in half precision) gives the fused op's
// values to half precision. Neither keeps a single-precision copy of the state.
TEST(NeuTtsModelSetTest, TheRealSizeDecodeLayerWritesItsRowAndAttends) {
    struct Case {
        std::int64_t batch;
        LayerWeights weights;
    };
    for (const Case c : {Case{1, LayerWeights::pattern}, Case{2, LayerWeights::pattern},
                         Case{2, LayerWeights::trained}}) {
        const std::int64_t batch = c.batch;
        std::vector<std::vector<float>> outputs[2];  // per attention form, per step
        for (const LayerAttention attention : {LayerAttention::fused, LayerAttention::products}) {
            SCOPED_TRACE(std::to_string(batch) + (c.weights == LayerWeights::trained ? " trained" : " pattern") +
                         (attention == LayerAttention::fused ? " fused" : " products"));
            TemporaryDirectory tmp("neutts-layer");
            writeRealSizeDecodeLayer(tmp / "Layer.mlmodelc", 64, 128, 4, 128, 8, 2048, batch, c.weights,
                                     attention);
            const auto model = platform::coreml::MLModel::load(tmp / "Layer.mlmodelc");
            const auto state = model->makeState();
            const auto x = MLMultiArray::create({batch, 1, 64}, MLMultiArrayDataType::float32);
            for (std::int64_t k = 0; k < batch * 64; ++k)
                x->data<float>()[k] = 0.01f * static_cast<float>(k % 7) * static_cast<float>(1 + k / 64);
            const auto position = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
            const platform::coreml::MLDictionaryFeatureProvider input(
                {{"x", MLFeatureValue::fromMultiArray(x)},
                 {"cur_len", MLFeatureValue::fromMultiArray(position)}});
            const auto rowMagnitude = [&](const char* name, std::int64_t row, std::int64_t slot) {
                double sum = 0;
                state->withMultiArray(name, [&](MLMultiArray& buffer) {
                    for (std::int64_t d = 0; d < 128; ++d) sum += std::abs(buffer.value({row, 1, slot, d}));
                });
                return sum;
            };
            for (std::int32_t step = 0; step < 3; ++step) {
                position->data<std::int32_t>()[0] = step;
                const auto output = model->prediction(input, *state);
                const auto y =
                    dynamic_cast<const platform::coreml::MLDictionaryFeatureProvider&>(*output).multiArray("y");
                ASSERT_TRUE(y);
                ASSERT_EQ(y->count(), batch * 64);
                EXPECT_TRUE(std::isfinite(y->value(5))) << step;
                if (batch == 2) {
                    EXPECT_NE(y->value(5), y->value(64 + 5)) << step;
                }
                for (std::int64_t row = 0; row < batch; ++row) {
                    EXPECT_GT(rowMagnitude("kv_k_0", row, step), 0) << batch << " " << row << " " << step;
                    EXPECT_GT(rowMagnitude("kv_v_0", row, step), 0) << batch << " " << row << " " << step;
                    EXPECT_EQ(rowMagnitude("kv_k_0", row, step + 1), 0) << batch << " " << row << " " << step;
                }
                // Both forms read the half-precision state where it lies.
                EXPECT_EQ(state->workingCopyBytes(), 0u) << step;
                outputs[attention == LayerAttention::fused ? 0 : 1].emplace_back(
                    y->data<float>(), y->data<float>() + y->count());
            }
        }
        ASSERT_EQ(outputs[0].size(), outputs[1].size());
        for (std::size_t step = 0; step < outputs[0].size(); ++step) {
            double largest = 0, apart = 0;
            for (std::size_t k = 0; k < outputs[0][step].size(); ++k) {
                largest = std::max(largest, std::abs(double{outputs[0][step][k]}));
                apart = std::max(apart, std::abs(double{outputs[0][step][k]} - outputs[1][step][k]));
            }
            EXPECT_GT(largest, 0) << step;
            EXPECT_LE(apart, 2e-3 * largest) << "batch " << batch << ", step " << step;
        }
    }
}

}  // namespace
}  // namespace testing::neutts
