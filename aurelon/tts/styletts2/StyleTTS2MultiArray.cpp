/*
 * Builds multi-arrays from flat spans and flattens multi-arrays back to floats. Both builders go
 * through one template that checks the shape against the value count before it allocates or
 * copies, so a mismatch throws with no array made. Reading back picks between a bulk widening of
 * dense half floats and the array's own conversion. No state is kept between calls.
 */
#include "aurelon/tts/styletts2/StyleTTS2MultiArray.h"

#include <algorithm>
#include <limits>
#include <string>

#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::string valuesText(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " value" : " values");
}

// `type` must be the element type whose storage is `T`, because the copy writes through a `T`
// pointer; the two callers pair float with float32 and int32_t with int32.
template <class T>
std::shared_ptr<MLMultiArray> make(std::span<const T> values, std::span<const std::int64_t> shape,
                                   std::string_view stage, MLMultiArrayDataType type) {
    // The product in 64 bits, refusing negative dimensions and products past the signed range.
    std::int64_t product = 1;
    bool valid = true;
    for (const std::int64_t dimension : shape) {
        // Dividing the limit tests for overflow before the multiplication, which would be
        // undefined behaviour in signed arithmetic. The `dimension > 0` test keeps a zero
        // dimension out of the divisor.
        if (dimension < 0 ||
            (dimension > 0 && product > std::numeric_limits<std::int64_t>::max() / dimension)) {
            valid = false;
            break;
        }
        product *= dimension;
    }
    const auto count = static_cast<std::int64_t>(values.size());
    if (!valid || product != count) {
        std::string expected = ModelOutputs::shapeText({shape.begin(), shape.end()});
        // After an early break `product` covers only the leading dimensions, so the message leaves
        // it out.
        expected += valid ? " = " + valuesText(product) : " (no valid element count)";
        throw StyleTTS2Error::invalidTensorShape(std::string(stage), expected, valuesText(count));
    }
    auto array = MLMultiArray::create(std::vector<std::int64_t>(shape.begin(), shape.end()), type);
    if (!values.empty()) std::copy(values.begin(), values.end(), array->template data<T>());
    return array;
}

}  // namespace

std::shared_ptr<MLMultiArray> StyleTTS2MultiArray::makeFloat32(std::span<const float> values,
                                                               std::span<const std::int64_t> shape,
                                                               std::string_view stage) {
    return make(values, shape, stage, MLMultiArrayDataType::float32);
}

std::shared_ptr<MLMultiArray> StyleTTS2MultiArray::makeInt32(std::span<const std::int32_t> values,
                                                             std::span<const std::int64_t> shape,
                                                             std::string_view stage) {
    return make(values, shape, stage, MLMultiArrayDataType::int32);
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const MLMultiArray& array) {
    // The bulk conversion walks memory linearly, which equals logical order only when the array is
    // contiguous; strided half floats take the general path below.
    if (array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous()) {
        std::vector<float> values(static_cast<std::size_t>(array.count()));
        platform::accelerate::convertHalfToFloat(array.data<std::uint16_t>(), values.data(), values.size());
        return values;
    }
    // One block copy for dense 32-bit floats; every other case element by element through the strides.
    return array.toFloatVector();
}

std::vector<std::int64_t> StyleTTS2MultiArray::shape(const MLMultiArray& array) {
    return array.shape();
}

}  // namespace aurelon
