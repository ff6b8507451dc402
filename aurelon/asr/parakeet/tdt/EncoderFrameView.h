#pragma once

#include <cstdint>
#include <memory>

#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// A validated, strided read view over an encoder output of layout [1, hidden, frames] or
// [1, frames, hidden], from which one frame at a time is copied straight into model input memory.
struct EncoderFrameView {
    std::int64_t hiddenSize = 0;
    std::int64_t count = 0;  // frames exposed: min(time dimension, valid length)
    std::shared_ptr<platform::coreml::MLMultiArray> array;  // keeps the memory alive
    std::int64_t timeAxis = 2;
    std::int64_t hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;

    // Throws ASRError::processingFailed for a rank other than 3, a batch other than 1, a hidden size
    // on neither axis, no frames or an element type other than float32.
    EncoderFrameView(std::shared_ptr<platform::coreml::MLMultiArray> encoderOutput, std::int64_t validLength,
                     std::int64_t expectedHiddenSize);

    // Copies frame `index` to `destination`, its values `destinationStride` elements apart.
    void copy(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

}  // namespace aurelon
