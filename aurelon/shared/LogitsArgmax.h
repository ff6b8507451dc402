#pragma once

#include <vector>

#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// Greedy reading of per-frame logits from a [batch, frame, vocabulary] multi-array (batch 0 only).
struct LogitsArgmax {
    LogitsArgmax() = delete;

    // The index of the largest logit of each of the first `frames` frames (the lowest index among
    // equal maxima). `frames` is clamped to the array's frame count; an array of rank below 3 gives
    // an empty result.
    static std::vector<int> argmaxPerFrame(const platform::coreml::MLMultiArray& logits, int frames);
    // The logits of the first min(count, frames) frames, each a row of vocabulary-size floats.
    static std::vector<std::vector<float>> leadingRows(const platform::coreml::MLMultiArray& logits,
                                                       int count);
};

}  // namespace aurelon
