#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "aurelon/shared/ANEMemoryUtils.h"

namespace aurelon {

// Aligned arrays, zero-copy views and a pool of named reusable arrays for one component (the voice
// activity, diarization and neural diarizer components each keep one). The pool is guarded by one
// lock; the arrays themselves are not: one key's array must not be used from two threads at once.
class ANEMemoryOptimizer {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    static constexpr int aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr int aneTileSize = ANEMemoryUtils::aneTileSize;

    ANEMemoryOptimizer() = default;

    // A zero-filled aligned array; every failure is ANEMemoryError (allocationFailed for the platform's).
    Array createAlignedArray(const std::vector<std::int64_t>& shape,
                             platform::coreml::MLMultiArrayDataType dataType);
    // The pooled array of `key` when its shape and type match (contents as its last user left them);
    // otherwise a new zero-filled one replaces it.
    Array getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                          platform::coreml::MLMultiArrayDataType dataType);
    void initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                platform::coreml::MLMultiArrayDataType dataType);
    // Copies floats into a single-precision array from logical element `offset` on (other destination
    // types are left alone). Elements are addressed through the destination's strides; with `pad`,
    // the elements after the copied ones and the padding slots of the rows are cleared. An offset
    // outside 0 ... count is a programming error (std::out_of_range).
    void optimizedCopy(std::span<const float> source, platform::coreml::MLMultiArray& destination,
                       std::int64_t offset, bool pad);
    // A view with ANE strides `offset` elements into `source`; invalidArrayBounds when it would reach
    // beyond the source.
    Array createZeroCopyView(const Array& source, const std::vector<std::int64_t>& shape,
                             std::int64_t offset);
    void clearBufferPool();

    std::size_t pooledBufferCount() const;

private:
    mutable std::mutex bufferLock_;
    std::map<std::string, Array> bufferPool_;
};

}  // namespace aurelon
