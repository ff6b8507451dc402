/*
 * Fills, copies and touches multi-arrays, working on raw memory where the elements fill the
 * storage without gaps and through logical indices elsewhere. An array counts as dense when
 * element count times element size equals its storage size. The indexed route leaves padding
 * untouched and passes values between types by way of double.
 */
#include "aurelon/shared/MLMultiArrayExtensions.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "aurelon/shared/ANEMemoryUtils.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

void resetData(MLMultiArray& array, double value) {
    const std::size_t size = ANEMemoryUtils::getElementSize(array.dataType());
    const auto count = static_cast<std::size_t>(array.count());
    // A float32 {2, 3} array with strides {16, 1} has 24 bytes of elements, but its last one sits
    // at index 18, so the sizes differ and the indexed loop runs.
    if (count * size == array.storageByteCount()) {
        void* data = array.dataPointer();
        // All-zero bytes mean 0 in each of the four types, so float16 can take this path too.
        if (value == 0) {
            if (count > 0) std::memset(data, 0, count * size);
            return;
        }
        switch (array.dataType()) {
            case MLMultiArrayDataType::int32: {
                // Out-of-range and NaN values saturate instead of converting with undefined behaviour.
                const double clamped = value != value ? 0.0 : std::clamp(value, -2147483648.0, 2147483647.0);
                std::fill_n(static_cast<std::int32_t*>(data), count, static_cast<std::int32_t>(clamped));
                return;
            }
            case MLMultiArrayDataType::float64:
                std::fill_n(static_cast<double*>(data), count, value);
                return;
            case MLMultiArrayDataType::float32:
                std::fill_n(static_cast<float*>(data), count, static_cast<float>(value));
                return;
            case MLMultiArrayDataType::float16:
                // No fill by native type here; leaving the switch hands over to the indexed loop.
                break;
        }
    }
    for (std::int64_t k = 0; k < array.count(); ++k) array.setValue(k, value);
}

void copyData(MLMultiArray& destination, const MLMultiArray& source) {
    const std::size_t size = ANEMemoryUtils::getElementSize(destination.dataType());
    if (source.dataType() == destination.dataType() && source.shape() == destination.shape() &&
        source.strides() == destination.strides() &&
        static_cast<std::size_t>(destination.count()) * size == destination.storageByteCount()) {
        const std::size_t bytes = std::min(source.storageByteCount(), destination.storageByteCount());
        // memmove, since the two may overlap.
        if (bytes > 0) std::memmove(destination.dataPointer(), source.dataPointer(), bytes);
        return;
    }
    // Counts are compared, not shapes: {6} may fill {2, 3}, and a longer source gives just its
    // leading elements.
    if (source.count() < destination.count()) {
        throw std::invalid_argument("copyData source has " + std::to_string(source.count()) +
                                    " elements for " + std::to_string(destination.count()));
    }
    // Read everything first: the two arrays may share storage.
    std::vector<double> values(static_cast<std::size_t>(destination.count()));
    for (std::int64_t k = 0; k < destination.count(); ++k)
        values[static_cast<std::size_t>(k)] = source.value(k);
    for (std::int64_t k = 0; k < destination.count(); ++k)
        destination.setValue(k, values[static_cast<std::size_t>(k)]);
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
    // Without this, an empty array would be read at index -1.
    if (array.count() == 0) return;
    // volatile keeps the compiler from dropping the stored values as unused.
    volatile double sink = array.value(0);
    sink = array.value(array.count() - 1);
    (void)sink;
}

}  // namespace aurelon
