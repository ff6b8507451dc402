/*
 * Builds model inputs and reads values back, mostly by forwarding to KokoroAneArrays, and adds the
 * handling of raw half-precision bit patterns. The bit overload of `float16Array` checks the
 * count, allocates in the current mode and copies the patterns unchanged. `float16Bits` goes the
 * other way: it copies raw where type and layout allow, and otherwise reads floats and rounds
 * them.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"

#include <cstring>
#include <string>

#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace cm = platform::coreml;

// The arrays of the legacy chain already follow the one allocation policy, check shapes against
// value counts, copy contiguous buffers raw and convert between the float types in one pass; the
// version-3 builders are those, plus the raw half-precision bit patterns.

KokoroAneV3Arrays::Array KokoroAneV3Arrays::float16Array(Shape shape, std::span<const float> values) {
    return KokoroAneArrays::float16Array(shape, values);
}

KokoroAneV3Arrays::Array KokoroAneV3Arrays::float16Array(Shape shape, const cm::MLMultiArray& source) {
    return KokoroAneArrays::float16Array(shape, source);
}

KokoroAneV3Arrays::Array KokoroAneV3Arrays::float16Array(Shape shape, std::span<const std::uint16_t> bits) {
    const std::int64_t count = KokoroAneArrays::elementCount(shape);
    // The test precedes the allocation and the copy because memcpy below takes its length from
    // `bits`: four patterns for a shape of {2} would overrun the array.
    if (static_cast<std::uint64_t>(count) != bits.size())
        throw KokoroAneError::inputProcessingFailed(
            "shape " + ModelOutputs::shapeText(std::vector<std::int64_t>(shape.begin(), shape.end())) +
            " holds " + std::to_string(count) + " values, got " + std::to_string(bits.size()));
    auto array = KokoroAneArrays::makeArray(shape, cm::MLMultiArrayDataType::float16,
                                            KokoroAneArrays::currentAllocation());
    // An empty span may have a null data pointer, which memcpy does not accept even for a length
    // of zero.
    if (!bits.empty()) std::memcpy(array->dataPointer(), bits.data(), bits.size() * sizeof(std::uint16_t));
    return array;
}

KokoroAneV3Arrays::Array KokoroAneV3Arrays::float32Array(Shape shape, std::span<const float> values) {
    return KokoroAneArrays::float32Array(shape, values);
}

KokoroAneV3Arrays::Array KokoroAneV3Arrays::float32Array(Shape shape, const cm::MLMultiArray& source) {
    return KokoroAneArrays::float32Array(shape, source);
}

KokoroAneV3Arrays::Array KokoroAneV3Arrays::int32Array(Shape shape, std::span<const std::int32_t> values) {
    return KokoroAneArrays::int32Array(shape, values);
}

std::vector<float> KokoroAneV3Arrays::readFloats(const cm::MLMultiArray& array) {
    return KokoroAneArrays::readFloats(array);
}

std::vector<std::uint16_t> KokoroAneV3Arrays::float16Bits(const cm::MLMultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<std::uint16_t> bits(count);
    if (count == 0) return bits;
    // A raw copy needs both conditions: with strides, the memory order is not the logical order.
    // It also keeps NaN payloads, which a conversion need not.
    if (array.dataType() == cm::MLMultiArrayDataType::float16 && KokoroAneArrays::isContiguous(array)) {
        std::memcpy(bits.data(), array.dataPointer(), count * sizeof(std::uint16_t));
        return bits;
    }
    // readFloats resolves element type and strides into one dense row-major buffer. A strided
    // half-precision array loses no finite value on this detour, since a 32-bit float represents
    // each of them exactly.
    const std::vector<float> values = readFloats(array);
    platform::accelerate::convertFloatToHalf(values.data(), bits.data(), count);
    return bits;
}

}  // namespace aurelon
