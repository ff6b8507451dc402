/*
 * Builds small models with the bundle writer, loads them through the platform's Core ML classes
 * and compares predictions with values worked out by hand. Inputs are mostly a low background
 * level with single values raised to 6, so that each output row shows which input row it came
 * from. One test covers the packing and the 10 ms rows of the monolithic graph; the other covers
 * the split graph's gating and the host-side projection and byte helpers.
 */
#include "testing/diarizer/Nemotron3ModelSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace testing::diarizer {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// `values` must hold exactly as many elements as `shape` describes, since the copy checks neither
// size.
std::shared_ptr<MLMultiArray> floats(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    auto a = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), a->data<float>());
    return a;
}

// The length inputs are one-element int32 arrays, not scalars.
std::shared_ptr<MLMultiArray> length(std::int32_t value) {
    auto a = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    a->data<std::int32_t>()[0] = value;
    return a;
}

// The same formula as the graph's activity statements, evaluated on the host. Level 6 gives almost
// 1, and the backgrounds -9 and -16 give almost 0 but not exactly 0.
float activity(float level) {
    return 1.0f / (1.0f + std::exp(-kNemotron3Gain * (level - kNemotron3ActiveLevel)));
}

// Geometry: 3 chunk rows (left 1, core 1, right 1), FIFO 2, cache 4: 9 packed rows.
const Nemotron3Geometry kGeometry{1, 1, 1, 2, 4};

TEST(Nemotron3ModelSetTest, TheMonolithicModelPacksValidRowsAndRepeatsThemAt10Ms) {
    TemporaryDirectory tmp("voxtil-nemotron3-set");
    writeNemotron3Bundle(tmp / "M.mlmodelc", {.geometry = kGeometry});
    const auto model = platform::coreml::MLModel::load(tmp / "M.mlmodelc");
    // Cache row 0 names slot 4, FIFO row 0 slot 7; chunk row e sounds tone e.
    std::vector<float> cache(4 * 512, -9.0f), fifo(2 * 512, -9.0f), chunk(24 * 128, -16.0f);
    // Index 4 is row 0, value 4. Just one row each of cache and FIFO is declared valid below, so
    // the others must not appear in the output.
    cache[4] = 6.0f;
    fifo[7] = 6.0f;
    // Eight consecutive mel frames share a tone, so the mean of each chunk row is exactly 6 in its
    // band.
    for (int m = 0; m < 24; ++m)
        chunk[static_cast<std::size_t>(m * 128 + testing::streaming::toneBand(m / 8))] = 6.0f;
    // A chunk length of 12 rounds up to 2 rows. Row 1 still averages all 8 of its frames, so its
    // level stays 6 although the length ends halfway through it.
    const platform::coreml::MLDictionaryFeatureProvider input({
        {"chunk", MLFeatureValue(floats({1, 24, 128}, chunk))},
        {"chunk_lengths", MLFeatureValue(length(12))},  // 2 valid rows
        {"spkcache", MLFeatureValue(floats({1, 4, 512}, cache))},
        {"spkcache_lengths", MLFeatureValue(length(1))},
        {"fifo", MLFeatureValue(floats({1, 2, 512}, fifo))},
        {"fifo_lengths", MLFeatureValue(length(1))},
    });
    const auto output = model->prediction(input);
    const auto preds = output->featureValue("speaker_preds")->multiArrayValue()->toFloatVector();
    const auto hires = output->featureValue("speaker_preds_10ms")->multiArrayValue()->toFloatVector();
    const auto embs = output->featureValue("chunk_pre_encode_embs")->multiArrayValue()->toFloatVector();
    ASSERT_EQ(preds.size(), 9u * 8u);
    ASSERT_EQ(hires.size(), 72u * 8u);
    ASSERT_EQ(embs.size(), 3u * 512u);
    // A -1 matches no slot, so those rows expect the background in all 8 slots.
    const std::vector<int> speaking{4, 7, 0, 1, -1, -1, -1, -1, -1};  // cache, FIFO, 2 valid chunk rows
    for (int r = 0; r < 9; ++r) {
        for (int s = 0; s < 8; ++s) {
            // Rows 0 and 1 carry the cache and FIFO background, rows 2 and 3 that of the mel
            // input. Row 4 is the masked third chunk row and rows 5 to 8 are the zero row, so they
            // expect 0.
            const float background = r < 2 ? activity(-9.0f) : (r < 4 ? activity(-16.0f) : 0.0f);
            const float expected = speaking[static_cast<std::size_t>(r)] == s ? activity(6.0f) : background;
            EXPECT_NEAR(preds[static_cast<std::size_t>(r * 8 + s)], expected, 1e-6) << r << " " << s;
            for (int k = 0; k < 8; ++k)
                EXPECT_NEAR(hires[static_cast<std::size_t>((r * 8 + k) * 8 + s)],
                            expected * (1.0f - k / 32.0f), 1e-6);
        }
    }
    EXPECT_EQ(embs[2 * 512 + 2], 6.0f);  // row 2's slot level, past the valid rows too
    // Band means start at column 8, after the slot levels, so this reads the band of tone 1 in row
    // 1.
    EXPECT_EQ(embs[512 + 8 + testing::streaming::toneBand(1)], 6.0f);
}

TEST(Nemotron3ModelSetTest, TheSplitModelWeighsRowsByMaskAndBias) {
    TemporaryDirectory tmp("voxtil-nemotron3-split-set");
    writeNemotron3Bundle(tmp / "S.mlmodelc", {.geometry = kGeometry, .split = true});
    const auto model = platform::coreml::MLModel::load(tmp / "S.mlmodelc");
    std::vector<float> packed(9 * 512, -9.0f), bias(9, -30000.0f), mask(9, 0.0f);
    // Row r speaks in slot r % 8, so row 8 wraps round to slot 0.
    for (int r = 0; r < 9; ++r) packed[static_cast<std::size_t>(r * 512 + r % 8)] = 6.0f;
    bias[0] = bias[1] = 0.0f;  // rows 0 and 1 open; row 2 masked, row 3 biased away
    // Row 3 has an open mask and a closed bias, so its zero comes from the bias alone.
    mask[0] = mask[1] = mask[3] = 1.0f;
    const platform::coreml::MLDictionaryFeatureProvider input({
        {"packed", MLFeatureValue(floats({1, 9, 512}, packed))},
        {"attn_bias", MLFeatureValue(floats({1, 1, 1, 9}, bias))},
        {"output_mask", MLFeatureValue(floats({1, 9, 1}, mask))},
    });
    const auto output = model->prediction(input);
    const auto preds = output->featureValue("speaker_preds")->multiArrayValue()->toFloatVector();
    // The split graph takes finished embeddings and therefore has no embedding output.
    EXPECT_FALSE(output->featureValue("chunk_pre_encode_embs").has_value());
    EXPECT_NEAR(preds[0 * 8 + 0], activity(6.0f), 1e-6);
    EXPECT_NEAR(preds[1 * 8 + 1], activity(6.0f), 1e-6);
    // Exact comparison works here because a factor of the row weight is exactly 0: sigmoid(-29970)
    // underflows.
    EXPECT_EQ(preds[2 * 8 + 2], 0.0f);
    EXPECT_EQ(preds[3 * 8 + 3], 0.0f);

    // The projection makes the monolithic graph's embedding: slot levels, then band means.
    const auto projection = nemotron3Projection();
    // 8 mel frames of 128 bands make 1024 inputs, each with a row of 512 embedding values.
    ASSERT_EQ(projection.size(), 1024u * 512u);
    std::vector<float> frames(1024, 0.0f);
    for (int k = 0; k < 8; ++k)
        frames[static_cast<std::size_t>(k * 128 + testing::streaming::toneBand(3))] = 2.0f * k;
    // Multiplies the flattened frames by column 3 of the projection, the level of slot 3. The
    // eight products are 2k / 8, and their sum is 56 / 8 = 7.
    float level = 0;
    for (int i = 0; i < 1024; ++i)
        level += frames[static_cast<std::size_t>(i)] * projection[static_cast<std::size_t>(i * 512 + 3)];
    EXPECT_FLOAT_EQ(level, 7.0f);  // mean of 0, 2, ..., 14
    // 1.0f has the bits 0x3F800000, stored low byte first. The explicit length 4 is needed because
    // the literal begins with zero bytes.
    EXPECT_EQ(floatBytes({1.0f}), std::string("\x00\x00\x80\x3f", 4));
}

}  // namespace
}  // namespace testing::diarizer
