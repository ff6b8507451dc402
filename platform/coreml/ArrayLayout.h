/*
 * Visits a strided array like an odometer: the last dimension runs in a plain loop, and a carry
 * moves the outer indices while the offset is updated in step.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "platform/coreml/MLMultiArray.h"

namespace platform::coreml {

// Calls fn(storageOffset) for every element of the array in logical (row-major) order.
template <class F>
void forEachStorageOffset(const MLMultiArray& array, F fn) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t rank = shape.size();
    if (array.count() == 0) return;
    if (rank == 0) {
        fn(std::int64_t{0});
        return;
    }
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t offset = 0;
    const std::int64_t inner = shape[rank - 1];
    const std::int64_t innerStride = strides[rank - 1];
    while (true) {
        for (std::int64_t k = 0; k < inner; ++k) fn(offset + k * innerStride);
        std::size_t d = rank - 1;
        bool carried = true;
        while (d-- > 0) {
            ++index[d];
            offset += strides[d];
            if (index[d] < shape[d]) {
                carried = false;
                break;
            }
            // Undoes the whole dimension before carrying outward. With shape [2, 3] and strides
            // [4, 1] the offsets are 0, 1, 2, 4, 5, 6; then index 2 takes 8 back off and the walk
            // ends.
            offset -= strides[d] * shape[d];
            index[d] = 0;
        }
        if (carried) return;
    }
}

}  // namespace platform::coreml
