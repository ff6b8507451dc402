/*
 * Works out once, for a pair of lengths, which two input samples feed each output position and
 * with what weights, then applies those tables to inputs as a weighted sum. The constructor does
 * all the position arithmetic; interpolate only reads the tables, so one object can serve many
 * inputs.
 */
#include "aurelon/diarizer/offline/utils/WeightInterpolation.h"

#include <algorithm>
#include <cmath>

namespace aurelon {

WeightInterpolation::InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength,
                                                                          std::int64_t outputLength) {
    // Returning before outputLength is set leaves it 0 and the tables empty.
    if (inputLength < 1 || outputLength < 1) return;
    this->outputLength = outputLength;
    const auto n = static_cast<std::size_t>(outputLength);
    lowerIndices.resize(n);
    upperIndices.resize(n);
    lowerWeights.resize(n);
    upperWeights.resize(n);
    const float last = static_cast<float>(inputLength - 1);
    // Outputs per input: 2 inputs to 4 outputs gives 2, so i = 1 lands at 1.5 / 2 - 0.5 = 0.25.
    const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    for (std::size_t i = 0; i < n; ++i) {
        // The centre of output cell i, in input sample positions.
        float p = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        if (p <= 0.0f) p = 0.0f;
        if (p > last) p = last;
        const auto lower = static_cast<std::int64_t>(std::floor(p));
        // The last sample has no right neighbour and stands in for it, with upper weight 0.
        const std::int64_t upper = std::min(inputLength - 1, lower + 1);
        const float upperWeight = p - static_cast<float>(lower);
        lowerIndices[i] = lower;
        upperIndices[i] = upper;
        upperWeights[i] = upperWeight;
        lowerWeights[i] = 1.0f - upperWeight;
        maxIndex = std::max(maxIndex, upper);
    }
}

std::vector<float> WeightInterpolation::InterpolationCoefficients::interpolate(
    std::span<const float> input) const {
    // A longer input is accepted; samples past maxIndex are not read.
    if (input.empty() || static_cast<std::int64_t>(input.size()) <= maxIndex) return {};
    std::vector<float> output(lowerIndices.size());
    for (std::size_t i = 0; i < output.size(); ++i)
        output[i] = input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i] +
                    input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
    return output;
}

}  // namespace aurelon
