#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// The model inputs of the version-3 runtime and the values read back from its outputs. Every array
// is made by KokoroAneArrays::makeArray in the process-wide allocation mode, contiguous and row-major.
// A shape whose element count differs from the values given (or overflows) throws
// KokoroAneError::inputProcessingFailed naming both; nothing is read past the values.
//
//   auto har = KokoroAneV3Arrays::float32Array({1, 22, steps}, spectrum);
//   std::vector<std::uint16_t> bits = KokoroAneV3Arrays::float16Bits(*features);
struct KokoroAneV3Arrays {
    KokoroAneV3Arrays() = delete;

    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Shape = std::span<const std::int64_t>;

    // Each value rounded to the nearest half-precision value (ties to even).
    static Array float16Array(Shape shape, std::span<const float> values);
    // A half-precision copy of an array of any element type and layout, in logical order; the
    // array's count must equal the shape's.
    static Array float16Array(Shape shape, const platform::coreml::MLMultiArray& source);
    // Exactly these half-precision bit patterns.
    static Array float16Array(Shape shape, std::span<const std::uint16_t> bits);
    static Array float32Array(Shape shape, std::span<const float> values);
    static Array float32Array(Shape shape, const platform::coreml::MLMultiArray& source);
    static Array int32Array(Shape shape, std::span<const std::int32_t> values);

    // The values in logical (row-major) order as 32-bit floats, whatever the strides and type.
    static std::vector<float> readFloats(const platform::coreml::MLMultiArray& array);
    // The values in logical order as half-precision bit patterns: a contiguous half-precision array
    // is copied bit for bit, anything else rounded to nearest (ties to even).
    static std::vector<std::uint16_t> float16Bits(const platform::coreml::MLMultiArray& array);
};

}  // namespace aurelon
