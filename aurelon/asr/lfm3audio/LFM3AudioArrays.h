#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/accelerate/Float16.h"

namespace platform::coreml {
class MLMultiArray;
struct MLModelDescription;
}  // namespace platform::coreml

namespace aurelon {

// Arrays of LFM3 model calls, made once per model and reused for every prediction.
class LFM3AudioArrays {
public:
    using Float16 = platform::accelerate::Float16;
    using ArrayPtr = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Arrays = std::map<std::string, ArrayPtr>;

    LFM3AudioArrays() = delete;

    static ArrayPtr float16(const std::vector<std::int64_t>& shape, Float16 fill);
    static ArrayPtr int32(const std::vector<std::int64_t>& shape, std::int32_t fill);
    // A zero-filled array for every multi-array input: 32-bit integer for integer inputs, 16-bit float
    // for every other type.
    static Arrays zeroInputs(const platform::coreml::MLModelDescription& description);
    // The same for the outputs, to be bound as output backings. An output without a static shape:
    // LFM3AudioError.invalidModel("output NAME has no static shape").
    static Arrays outputBackings(const platform::coreml::MLModelDescription& description);

    // The elements of a contiguous 16-bit float array (std::invalid_argument for any other).
    static std::span<Float16> float16Values(platform::coreml::MLMultiArray& array);
    static std::span<const Float16> float16Values(const platform::coreml::MLMultiArray& array);
};

}  // namespace aurelon
