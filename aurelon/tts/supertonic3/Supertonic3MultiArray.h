#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// Moves flat sample arrays into and out of model multi-arrays.
struct Supertonic3MultiArray {
    // A dense array of `shape` holding `values` in order. Throws Supertonic3Error::invalidTensorShape
    // (stage "makeFloat32" / "makeInt32") when the count differs from the shape's product.
    static std::shared_ptr<platform::coreml::MLMultiArray> makeFloat32(
        std::span<const float> values, const std::vector<std::int64_t>& shape);
    static std::shared_ptr<platform::coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values,
                                                                     const std::vector<std::int64_t>& shape);
    // Every element in logical row-major order, whatever the element type and strides.
    static std::vector<float> extractFloats(const platform::coreml::MLMultiArray& array);
};

}  // namespace aurelon
