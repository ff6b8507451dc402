/*
 * Copies flat spans into newly created CoreML arrays and reads arrays back as flat float vectors.
 * Both builders go through one template, which checks the shape against the number of values
 * before it allocates, so the copy cannot run past the end of the array.
 */
#include "aurelon/tts/supertonic3/Supertonic3MultiArray.h"

#include <algorithm>
#include <string>

#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

template <class T>
std::shared_ptr<MLMultiArray> make(std::span<const T> values, const std::vector<std::int64_t>& shape,
                                   MLMultiArrayDataType type, const char* stage) {
    std::int64_t count = 1;
    bool valid = true;
    for (const auto dim : shape) {
        // Testing against INT64_MAX / dim before multiplying keeps the product from overflowing.
        // Zero skips the division and makes the count 0. An empty shape leaves it at 1, so a
        // scalar needs exactly one value.
        if (dim < 0 || (dim > 0 && count > INT64_MAX / dim)) {
            valid = false;
            break;
        }
        count *= dim;
    }
    if (!valid || count != static_cast<std::int64_t>(values.size()))
        throw Supertonic3Error::invalidTensorShape(stage,
                                                   (valid ? std::to_string(count) : std::string("?")) +
                                                       " (shape " + Supertonic3Error::listText(shape) + ")",
                                                   std::to_string(values.size()));
    auto array = MLMultiArray::create(shape, type);
    // A linear copy fits because the array is created without custom strides, and each caller
    // pairs T with the matching element type.
    std::copy(values.begin(), values.end(), array->template data<T>());
    return array;
}

}  // namespace

std::shared_ptr<MLMultiArray> Supertonic3MultiArray::makeFloat32(std::span<const float> values,
                                                                 const std::vector<std::int64_t>& shape) {
    return make(values, shape, MLMultiArrayDataType::float32, "makeFloat32");
}

std::shared_ptr<MLMultiArray> Supertonic3MultiArray::makeInt32(std::span<const std::int32_t> values,
                                                               const std::vector<std::int64_t>& shape) {
    return make(values, shape, MLMultiArrayDataType::int32, "makeInt32");
}

std::vector<float> Supertonic3MultiArray::extractFloats(const MLMultiArray& array) {
    return array.toFloatVector();
}

}  // namespace aurelon
