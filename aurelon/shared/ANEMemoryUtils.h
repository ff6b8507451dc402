#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

class ANEMemoryError : public Error {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType, invalidArrayBounds };

    static ANEMemoryError allocationFailed() { return ANEMemoryError(Kind::allocationFailed); }
    static ANEMemoryError invalidShape() { return ANEMemoryError(Kind::invalidShape); }
    static ANEMemoryError unsupportedDataType() { return ANEMemoryError(Kind::unsupportedDataType); }
    static ANEMemoryError invalidArrayBounds() { return ANEMemoryError(Kind::invalidArrayBounds); }

    Kind kind() const noexcept { return kind_; }
    bool operator==(const ANEMemoryError& other) const noexcept { return kind_ == other.kind_; }

private:
    explicit ANEMemoryError(Kind kind);
    Kind kind_;
};

// Multi-arrays laid out for the neural engine: storage aligned to 64 bytes and, with two or more
// dimensions, every innermost row padded to a multiple of 16 elements.
struct ANEMemoryUtils {
    ANEMemoryUtils() = delete;
    using ANEMemoryError = aurelon::ANEMemoryError;
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    // Row-major strides with the innermost row padded to 16 elements (no padding in one dimension).
    // Throws ANEMemoryError::invalidShape when the layout's element count passes the 64-bit range.
    static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);
    // 2 for float16, 8 for float64, 4 otherwise.
    static std::size_t getElementSize(platform::coreml::MLMultiArrayDataType dataType);
    // An aligned array owning a block of at least 64 bytes, freed with the array. Throws
    // ANEMemoryError::allocationFailed, invalidShape for a negative dimension or a layout whose bytes
    // pass the 64-bit range, or the platform's error for a shape it rejects.
    static Array createAlignedArray(const std::vector<std::int64_t>& shape,
                                    platform::coreml::MLMultiArrayDataType dataType, bool zeroClear);
    // A view `offset` elements into `source` (which it keeps alive). Throws invalidShape when the view
    // would reach beyond the source.
    static Array createZeroCopyView(const Array& source, std::int64_t offset,
                                    const std::vector<std::int64_t>& shape,
                                    const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);
    // Copies between arrays of one shape and type whose innermost stride is 1, row by row when their
    // strides differ. Other calls are programming errors (std::invalid_argument).
    static void strideAwareCopy(const platform::coreml::MLMultiArray& from,
                                platform::coreml::MLMultiArray& to);
    // A new aligned half-precision copy of a single-precision array; both layouts are honoured and the
    // padding of the copy is zero. Throws unsupportedDataType for other sources.
    static Array convertToFloat16(const platform::coreml::MLMultiArray& source);
};

}  // namespace aurelon
