/*
 * Builds the multi-arrays a Core ML model reads and writes, filled with one value, and gives typed
 * views of their half-float elements. The model description drives it: the input and output walks
 * hand each multi-array constraint to one helper, which picks the element type and calls the
 * matching fill function. The returned maps hold shared pointers, so a caller can keep using the
 * same memory from one prediction to the next.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioArrays.h"

#include <algorithm>
#include <stdexcept>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLFeatureDescription;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

LFM3AudioArrays::ArrayPtr LFM3AudioArrays::float16(const std::vector<std::int64_t>& shape, Float16 fill) {
    auto array = MLMultiArray::create(shape, MLMultiArrayDataType::float16);
    // Skipping the fill for zero relies on create returning zeroed memory. The test is on bits, so
    // -0.0 (0x8000) is still written.
    if (fill.bits != 0) std::fill_n(array->data<std::uint16_t>(), array->count(), fill.bits);
    return array;
}

LFM3AudioArrays::ArrayPtr LFM3AudioArrays::int32(const std::vector<std::int64_t>& shape, std::int32_t fill) {
    auto array = MLMultiArray::create(shape, MLMultiArrayDataType::int32);
    if (fill != 0) std::fill_n(array->data<std::int32_t>(), array->count(), fill);
    return array;
}

namespace {

LFM3AudioArrays::ArrayPtr zeroArray(const MLFeatureDescription& feature) {
    // Both callers test the constraint before they call, so the dereference has a value.
    const auto& constraint = *feature.multiArrayConstraint;
    if (constraint.dataType == MLMultiArrayDataType::int32)
        return LFM3AudioArrays::int32(constraint.shape, 0);
    return LFM3AudioArrays::float16(constraint.shape, {});
}

}  // namespace

LFM3AudioArrays::Arrays LFM3AudioArrays::zeroInputs(const platform::coreml::MLModelDescription& description) {
    Arrays arrays;
    for (const auto& [name, feature] : description.inputDescriptionsByName)
        if (feature.multiArrayConstraint) arrays.emplace(name, zeroArray(feature));
    return arrays;
}

LFM3AudioArrays::Arrays LFM3AudioArrays::outputBackings(
    const platform::coreml::MLModelDescription& description) {
    Arrays arrays;
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        if (!feature.multiArrayConstraint) continue;
        // A backing is allocated before the call, so its size must be known here; one open output
        // gives up the whole map.
        if (feature.multiArrayConstraint->shape.empty())
            throw LFM3AudioError::invalidModel("output " + name + " has no static shape");
        arrays.emplace(name, zeroArray(feature));
    }
    return arrays;
}

std::span<LFM3AudioArrays::Float16> LFM3AudioArrays::float16Values(MLMultiArray& array) {
    // The span walks count() adjacent elements, so gaps between rows would be read as values.
    if (array.dataType() != MLMultiArrayDataType::float16 || !array.isContiguous())
        throw std::invalid_argument("not a contiguous 16-bit float array: " + array.description());
    return {reinterpret_cast<Float16*>(array.data<std::uint16_t>()), static_cast<std::size_t>(array.count())};
}

std::span<const LFM3AudioArrays::Float16> LFM3AudioArrays::float16Values(const MLMultiArray& array) {
    if (array.dataType() != MLMultiArrayDataType::float16 || !array.isContiguous())
        throw std::invalid_argument("not a contiguous 16-bit float array: " + array.description());
    return {reinterpret_cast<const Float16*>(array.data<std::uint16_t>()),
            static_cast<std::size_t>(array.count())};
}

}  // namespace aurelon
