#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// The conversions between flat arrays and multi-arrays that every stage of the StyleTTS2 pipeline
// uses. New multi-arrays are contiguous and row-major: the last axis varies fastest.
struct StyleTTS2MultiArray {
    StyleTTS2MultiArray() = delete;

    // A new 32-bit float (integer) multi-array of `shape` holding `values` in order, copied in one
    // block; an empty shape holds exactly one value. A value count other than the shape's product, or
    // a negative dimension, is StyleTTS2Error::invalidTensorShape naming `stage` and both counts, so a
    // caller's mistake never reads past its values. Errors of the multi-array creation pass through.
    static std::shared_ptr<platform::coreml::MLMultiArray> makeFloat32(
        std::span<const float> values, std::span<const std::int64_t> shape,
        std::string_view stage = "makeFloat32");
    static std::shared_ptr<platform::coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values,
                                                                     std::span<const std::int64_t> shape,
                                                                     std::string_view stage = "makeInt32");

    // Every element as a 32-bit float, in logical row-major order: 16-bit floats widened, 64-bit
    // floats rounded, 32-bit integers converted. The array's strides are honoured, so a transposed or
    // padded model output reads right; a dense array is copied (or widened) in one pass.
    static std::vector<float> extractFloats(const platform::coreml::MLMultiArray& array);

    static std::vector<std::int64_t> shape(const platform::coreml::MLMultiArray& array);
};

}  // namespace aurelon
