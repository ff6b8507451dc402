/*
 * Checks the coefficient tables and the interpolated values for upsampling, equal lengths,
 * downsampling and lengths at or below the usable minimum. The sizes are chosen so that positions
 * and weights are exact in a float, which lets the tests compare without a tolerance.
 */
#include "aurelon/diarizer/offline/utils/WeightInterpolation.h"

#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Coefficients = WeightInterpolation::InterpolationCoefficients;

TEST(WeightInterpolationTest, TwoInputsToFourOutputsUseHalfSampleAlignment) {
    const Coefficients c(2, 4);
    // Positions -0.25, 0.25, 0.75, 1.25 clamp to 0, 0.25, 0.75, 1.
    EXPECT_EQ(c.lowerIndices, (std::vector<std::int64_t>{0, 0, 0, 1}));
    EXPECT_EQ(c.upperIndices, (std::vector<std::int64_t>{1, 1, 1, 1}));
    // The last position sits on the final sample, so its upper weight is 0 although both indices
    // are 1.
    EXPECT_EQ(c.upperWeights, (std::vector<float>{0, 0.25f, 0.75f, 0}));
    EXPECT_EQ(c.lowerWeights, (std::vector<float>{1, 0.75f, 0.25f, 1}));
    EXPECT_EQ(c.maxIndex, 1);
    EXPECT_EQ(c.outputLength, 4);
    // The middle values are 4 * 0.75 + 8 * 0.25 = 5 and 4 * 0.25 + 8 * 0.75 = 7.
    EXPECT_EQ(c.interpolate(std::vector<float>{4, 8}), (std::vector<float>{4, 5, 7, 8}));
}

TEST(WeightInterpolationTest, EqualLengthsReproduceTheInput) {
    std::vector<float> weights(589);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>((i * 37) % 101) / 100.0f;
    const Coefficients c(589, 589);
    // With scale 1 position i is exactly i, so each upper weight is 0 and the input returns bit
    // for bit.
    EXPECT_EQ(c.interpolate(weights), weights);
    EXPECT_EQ(c.maxIndex, 588);
}

TEST(WeightInterpolationTest, DownsamplingAndEdgeLengths) {
    // 4 inputs to 2 outputs: positions 0.5 and 2.5.
    const Coefficients down(4, 2);
    // Position 2.5 is halfway between 2 and 10, hence 6.
    EXPECT_EQ(down.interpolate(std::vector<float>{0, 1, 2, 10}), (std::vector<float>{0.5f, 6.0f}));
    // One input feeds every output.
    const Coefficients single(1, 3);
    EXPECT_EQ(single.interpolate(std::vector<float>{0.75f}), (std::vector<float>(3, 0.75f)));
    EXPECT_EQ(single.maxIndex, 0);
    // Empty or too-short input gives nothing rather than a read past its end.
    EXPECT_TRUE(down.interpolate(std::vector<float>{}).empty());
    // The second output reads sample 3, so three values are one too few.
    EXPECT_TRUE(down.interpolate(std::vector<float>{1, 2, 3}).empty());
    // Lengths below 1 give no output positions.
    EXPECT_EQ(Coefficients(0, 5).outputLength, 0);
    EXPECT_TRUE(Coefficients(3, 0).interpolate(std::vector<float>{1, 2, 3}).empty());
}

}  // namespace
}  // namespace aurelon
