/*
 * Works out strides with padded rows, allocates aligned blocks for them, and makes views, copies
 * and half-precision conversions that follow such strides. An allocation goes from shape to
 * strides to element count to byte count, and the products on that path are checked for overflow
 * before a size reaches the allocator. Views use the same helpers for their bound check. Strides
 * and offsets count elements; getElementSize turns them into bytes. The functions share no state,
 * and allocated blocks belong to the arrays returned.
 */
#include "aurelon/shared/ANEMemoryUtils.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/accelerate/Float16.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Has no default case, so a compiler that warns about switches can point out a kind added without
// a message. The empty text after the switch serves only values outside the enum.
const char* messageOf(ANEMemoryError::Kind kind) {
    switch (kind) {
        case ANEMemoryError::Kind::allocationFailed:
            return "Failed to allocate ANE-aligned memory.";
        case ANEMemoryError::Kind::invalidShape:
            return "Invalid shape for ANE-aligned array.";
        case ANEMemoryError::Kind::unsupportedDataType:
            return "Unsupported MLMultiArray data type for ANE memory operation.";
        case ANEMemoryError::Kind::invalidArrayBounds:
            return "Array bounds exceeded for zero-copy view.";
    }
    return "";
}

// Elements the strides address: stride 0 × dimension 0 (0 for an empty shape). A product past the
// 64-bit range is a shape no layout can hold: wrapped, it came out small and passed the bound checks.
std::int64_t neededElements(const std::vector<std::int64_t>& shape,
                            const std::vector<std::int64_t>& strides) {
    // The result includes the padding of the last row: shape {3, 5} with strides {16, 1} gives 48,
    // although the last element sits in slot 36.
    if (shape.empty()) return 0;
    std::int64_t needed = 0;
    if (__builtin_mul_overflow(strides[0], shape[0], &needed)) throw ANEMemoryError::invalidShape();
    return needed;
}

// `elements` × `size` in bytes, refusing a count whose bytes pass the 64-bit range.
std::int64_t byteCount(std::int64_t elements, std::size_t size) {
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(elements, static_cast<std::int64_t>(size), &bytes))
        throw ANEMemoryError::invalidShape();
    return bytes;
}

}  // namespace

ANEMemoryError::ANEMemoryError(Kind kind) : Error(messageOf(kind)), kind_(kind) {}

std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size());
    if (shape.empty()) return strides;
    strides.back() = 1;
    std::int64_t p = shape.back();
    if (shape.size() > 1 && p % aneTileSize != 0) {
        // The rounding below adds up to 15 before it divides, so a row length this close to the
        // 64-bit limit is refused first.
        if (p > std::numeric_limits<std::int64_t>::max() - aneTileSize) throw ANEMemoryError::invalidShape();
        // Rounds up to the next multiple: 5 becomes 16 and 20 becomes 32.
        p = (p + aneTileSize - 1) / aneTileSize * aneTileSize;
    }
    // Counts down from the second-last dimension to 0; with one dimension the body never runs.
    for (std::size_t k = shape.size() - 1; k-- > 0;) {
        // `p` is the element count of everything inside dimension k. For {2, 3, 20} it is 32, then
        // 96, giving strides {96, 32, 1}. The last product, 192, is stored nowhere but is still
        // checked, as it is the size of the whole layout.
        strides[k] = p;
        if (__builtin_mul_overflow(p, shape[k], &p)) throw ANEMemoryError::invalidShape();
    }
    return strides;
}

std::size_t ANEMemoryUtils::getElementSize(MLMultiArrayDataType dataType) {
    switch (dataType) {
        case MLMultiArrayDataType::float16:
            return 2;
        case MLMultiArrayDataType::float64:
            return 8;
        default:
            return 4;
    }
}

ANEMemoryUtils::Array ANEMemoryUtils::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                         MLMultiArrayDataType dataType, bool zeroClear) {
    // Checked first because the stride calculation multiplies negative dimensions without refusing
    // them.
    for (auto d : shape) {
        if (d < 0) throw ANEMemoryError::invalidShape();
    }
    const auto strides = calculateOptimalStrides(shape);
    const std::int64_t elements = neededElements(shape, strides);
    const auto bytes = static_cast<std::size_t>(byteCount(elements, getElementSize(dataType)));
    // std::aligned_alloc wants a size that is a multiple of the alignment, so 14 bytes become 64.
    // The minimum of one unit gives a shape without elements a real block; a request for 0 bytes
    // may return null, which would be read as a failure.
    const std::size_t block =
        std::max<std::size_t>((bytes + aneAlignment - 1) / aneAlignment * aneAlignment, aneAlignment);
    void* memory = std::aligned_alloc(aneAlignment, block);
    if (memory == nullptr) throw ANEMemoryError::allocationFailed();
    // Clears the whole block, padding and rounding included. Without it the contents are
    // indeterminate.
    if (zeroClear) std::memset(memory, 0, block);
    // The array owns the block from here on; a rejected shape frees it through the deallocator.
    return MLMultiArray::wrap(memory, shape, dataType, strides, [](void* p) { std::free(p); });
}

ANEMemoryUtils::Array ANEMemoryUtils::createZeroCopyView(
    const Array& source, std::int64_t offset, const std::vector<std::int64_t>& shape,
    const std::optional<std::vector<std::int64_t>>& strides) {
    // The argument of value_or is evaluated even when strides are passed, so a shape whose padded
    // layout cannot be counted is refused either way.
    const auto viewStrides = strides.value_or(calculateOptimalStrides(shape));
    // Must come before neededElements, which reads strides[0] whenever the shape is not empty.
    if (viewStrides.size() != shape.size()) throw ANEMemoryError::invalidShape();
    const std::size_t size = getElementSize(source->dataType());
    const std::int64_t needed = neededElements(shape, viewStrides);
    const std::int64_t available = neededElements(source->shape(), source->strides());
    std::int64_t end = 0;
    // The addition is checked first, so `end` is used only when it is valid. For a float32 source
    // of 64 elements, offset 33 plus 32 needed is 65, or 260 bytes against 256.
    if (offset < 0 || __builtin_add_overflow(offset, needed, &end) ||
        byteCount(end, size) > byteCount(available, size)) {
        throw ANEMemoryError::invalidShape();
    }
    return MLMultiArray::view(source, offset, shape, viewStrides);
}

void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& from, MLMultiArray& to) {
    if (from.shape() != to.shape() || from.dataType() != to.dataType()) {
        throw std::invalid_argument("strideAwareCopy needs arrays of one shape and data type");
    }
    const auto& shape = from.shape();
    if (shape.empty()) return;
    if (from.strides().back() != 1 || to.strides().back() != 1) {
        throw std::invalid_argument("strideAwareCopy needs an innermost stride of 1");
    }
    const std::size_t size = getElementSize(from.dataType());
    const auto* src = static_cast<const std::uint8_t*>(from.dataPointer());
    auto* dst = static_cast<std::uint8_t*>(to.dataPointer());
    // Equal strides mean equal slots, so one move carries all rows, padding included.
    if (from.strides() == to.strides()) {
        // The element count includes the last row's padding, which a storage may lack, so the move
        // is capped at the smaller storage.
        const std::size_t bytes =
            std::min(static_cast<std::size_t>(neededElements(shape, from.strides())) * size,
                     std::min(from.storageByteCount(), to.storageByteCount()));
        if (bytes > 0) std::memmove(dst, src, bytes);
        return;
    }
    if (shape.size() == 1) {
        if (shape[0] > 0) std::memmove(dst, src, static_cast<std::size_t>(shape[0]) * size);
        return;
    }
    // The loop below moves a row before it tests any index, so an outer dimension of 0 has to
    // leave here. An innermost 0 is covered by the `row > 0` test.
    for (std::size_t d = 0; d + 1 < shape.size(); ++d) {
        if (shape[d] == 0) return;
    }
    const std::size_t outer = shape.size() - 1;
    const std::size_t row = static_cast<std::size_t>(shape.back()) * size;
    // One counter for each outer dimension, advanced like an odometer with the last one fastest.
    std::vector<std::int64_t> index(outer, 0);
    while (true) {
        std::int64_t fromOffset = 0, toOffset = 0;
        for (std::size_t d = 0; d < outer; ++d) {
            // For shape {2, 3, 5} and index {1, 2}, strides {15, 5, 1} give offset 25 and padded
            // strides {48, 16, 1} give 80.
            fromOffset += index[d] * from.strides()[d];
            toOffset += index[d] * to.strides()[d];
        }
        // Moves only the row's real elements, so the destination's padding keeps what it held.
        if (row > 0)
            std::memmove(dst + toOffset * static_cast<std::int64_t>(size),
                         src + fromOffset * static_cast<std::int64_t>(size), row);
        std::size_t d = outer;
        // Carries to the left: in {2, 3, 5}, index {0, 2} becomes {1, 0}. When dimension 0 itself
        // runs over, the last row has been copied.
        while (d-- > 0) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
            if (d == 0) return;
        }
    }
}

ANEMemoryUtils::Array ANEMemoryUtils::convertToFloat16(const MLMultiArray& source) {
    if (source.dataType() != MLMultiArrayDataType::float32) throw ANEMemoryError::unsupportedDataType();
    // Zero-filled, so padding slots never hold stale memory; values go through both arrays' strides.
    Array result = createAlignedArray(source.shape(), MLMultiArrayDataType::float16, true);
    const auto* src = source.data<float>();
    auto* dst = result->data<std::uint16_t>();
    // The bulk conversion treats both arrays as one run of values, so neither may have gaps.
    if (source.isContiguous() && result->isContiguous()) {
        platform::accelerate::convertFloatToHalf(src, dst, static_cast<std::size_t>(source.count()));
        return result;
    }
    // For shape {3, 5}, logical element 7 of a dense source is written to slot 18 of the padded
    // copy: row 1, column 2.
    for (std::int64_t k = 0; k < source.count(); ++k) {
        dst[result->storageOffset(k)] = platform::accelerate::floatToHalfBits(src[source.storageOffset(k)]);
    }
    return result;
}

}  // namespace aurelon
