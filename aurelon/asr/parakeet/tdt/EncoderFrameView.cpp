/*
 * Turns a three-dimensional float encoder output into single frames that can be copied into a
 * caller's buffer. The constructor validates the array once and works out which axis is time and
 * which is hidden, with the strides of both. copy() relies on those stored values and checks only
 * the frame index and the sizes that it passes on as 32-bit numbers. Errors in either place are
 * thrown as ASRError::processingFailed.
 */
#include "aurelon/asr/parakeet/tdt/EncoderFrameView.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ModelOutputs.h"

namespace aurelon {

namespace {

// copy() uses this before it casts sizes and strides to the int arguments of cblas_scopy, where a
// larger value would be silently cut.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// The argument is moved into `array` before the body runs, so the body has to read `array`;
// `encoderOutput` is null by then.
EncoderFrameView::EncoderFrameView(std::shared_ptr<platform::coreml::MLMultiArray> encoderOutput,
                                   std::int64_t validLength, std::int64_t expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(std::move(encoderOutput)) {
    const auto& shape = array->shape();
    if (shape.size() != 3)
        throw ASRError::processingFailed("Invalid encoder output shape: " + ModelOutputs::shapeText(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // Axis 1 is tried first, so when both axes have the expected size, as in [1, 1024, 1024], the
    // layout is taken as [1, hidden, frames].
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + ModelOutputs::shapeText(shape) +
                                         ", expected " + std::to_string(expectedHiddenSize));
    }
    const auto& strides = array->strides();
    timeStride = strides[static_cast<std::size_t>(timeAxis)];
    hiddenStride = strides[static_cast<std::size_t>(hiddenAxis)];
    // With 188 frames in the array, a valid length of 120 exposes 120 and one of 250 exposes 188.
    // Zero or a negative length ends in the error below.
    count = std::min(shape[static_cast<std::size_t>(timeAxis)], validLength);
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    // Must come before the cast to const float*, which would otherwise reinterpret the bytes of
    // another element type.
    if (array->dataType() != platform::coreml::MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed(std::string("Unsupported encoder output type: ") +
                                         platform::coreml::dataTypeName(array->dataType()));
    }
    basePointer = static_cast<const float*>(array->dataPointer());
    timeBaseOffset = 0;  // strides are never negative here
}

void EncoderFrameView::copy(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Destination stride exceeds supported range");
    // With shape [1, 1024, 188] and strides [192512, 188, 1], frame 5 starts at element 5 and its
    // values lie 188 apart. With shape [1, 188, 1024] and strides [192512, 1024, 1], it starts at
    // element 5120 and is contiguous.
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    // Contiguous on both sides, so one block copy does it; memmove also allows the two ranges to
    // overlap.
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != destination)
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        return;
    }
    cblas_scopy(static_cast<int>(hiddenSize), source, static_cast<int>(hiddenStride), destination,
                static_cast<int>(destinationStride));
}

}  // namespace aurelon
