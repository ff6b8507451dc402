#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace aurelon {

// Resamples a speaker's per-frame weights from the segmentation's frame count to the embedding
// model's weight count: linear interpolation with half-sample alignment, in single precision.
struct WeightInterpolation {
    WeightInterpolation() = delete;

    // Built once for a pair of lengths, reusable for every input of the input length.
    struct InterpolationCoefficients {
        std::vector<std::int64_t> lowerIndices;  // left input sample of each output position
        std::vector<std::int64_t> upperIndices;  // right input sample
        std::vector<float> lowerWeights;
        std::vector<float> upperWeights;
        std::int64_t maxIndex = 0;  // the largest upper index
        std::int64_t outputLength = 0;

        // Both lengths are at least 1 in every use; a length below 1 gives coefficients without
        // output positions.
        InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

        // outputLength values. An empty input, or one too short for maxIndex, gives an empty result
        // rather than a read past its end.
        std::vector<float> interpolate(std::span<const float> input) const;
    };
};

}  // namespace aurelon
