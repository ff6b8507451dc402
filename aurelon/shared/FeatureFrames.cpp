/*
 * Checks the shape of a feature model's output and copies its frames into a float32 array of a
 * fixed bucket length. count() comes first: it confirms the three dimensions and the width that
 * padded() then takes for granted. The copy follows the source's strides and converts its element
 * type, so the result has tightly packed rows whatever the input layout.
 */
#include "aurelon/shared/FeatureFrames.h"

#include <algorithm>
#include <cstring>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::int64_t FeatureFrames::count(const MLMultiArray& features, std::int64_t width,
                                  const std::string& owner) {
    const auto& shape = features.shape();
    // The dimension count is tested first so that the indexing after it stays in range. Zero
    // frames pass and are returned as 0.
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != width)
        throw ASRError::processingFailed(owner + " output `features` has shape " +
                                         ModelOutputs::shapeText(shape) + "; [1, frames, " +
                                         std::to_string(width) + "] is needed");
    return shape[1];
}

// `frames` must not exceed `bucket` or the frames in `features`, since it alone bounds the copy.
// Rows from `frames` onward stay as create() left them.
std::shared_ptr<MLMultiArray> FeatureFrames::padded(const MLMultiArray& features, std::int64_t frames,
                                                    std::int64_t bucket) {
    const std::int64_t width = features.shape()[2];
    auto speech = MLMultiArray::create({1, bucket, width}, MLMultiArrayDataType::float32);
    float* out = speech->data<float>();
    // Strides count elements, not bytes, and may exceed the width. With width 80 and a row stride
    // of 96, frame 2 is read from element 192 and written at element 160.
    const std::int64_t rowStride = features.strides()[1];
    const std::int64_t valueStride = features.strides()[2];
    const auto count = static_cast<std::size_t>(width);
    for (std::int64_t t = 0; t < frames; ++t) {
        float* row = out + t * width;
        const std::int64_t first = t * rowStride;
        switch (features.dataType()) {
            case MLMultiArrayDataType::float32: {
                const float* source = features.data<float>() + first;
                // Adjacent values allow a whole row to be copied at once; otherwise each value is
                // picked by its stride.
                if (valueStride == 1) {
                    std::memcpy(row, source, count * sizeof(float));
                } else {
                    for (std::int64_t j = 0; j < width; ++j) row[j] = source[j * valueStride];
                }
                break;
            }
            case MLMultiArrayDataType::float16: {
                const std::uint16_t* source = features.data<std::uint16_t>() + first;
                if (valueStride == 1) {
                    // Half floats are held as raw 16-bit patterns, so they need a real conversion;
                    // a plain cast would turn the bits into an integer value.
                    platform::accelerate::convertHalfToFloat(source, row, count);
                } else {
                    for (std::int64_t j = 0; j < width; ++j)
                        row[j] = platform::accelerate::halfBitsToFloat(source[j * valueStride]);
                }
                break;
            }
            // Other element types go through the indexed accessor one value at a time, which needs
            // no stride arithmetic here.
            default:
                for (std::int64_t j = 0; j < width; ++j)
                    row[j] = static_cast<float>(features.value({0, t, j}));
                break;
        }
    }
    return speech;
}

}  // namespace aurelon
