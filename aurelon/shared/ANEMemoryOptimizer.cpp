/*
 * Hands out zero-filled aligned arrays, keeps some of them in a pool under string keys, copies
 * floats into arrays and cuts bounds-checked views. Layout and allocation come from
 * ANEMemoryUtils; the pool, the padded copy and the mapping of errors are added here. The pool map
 * is the only state, and the methods that touch it hold bufferLock_ throughout, allocation
 * included, so two threads asking for one new key get the same array. The copy and the views use
 * no member and take no lock.
 */
#include "aurelon/shared/ANEMemoryOptimizer.h"

#include <cstring>
#include <stdexcept>

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Runs with bufferLock_ already held when a pool method calls it, so it must not take that
// non-recursive lock itself.
ANEMemoryOptimizer::Array ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape,
                                                                 MLMultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const ANEMemoryError&) {
        // Stands before the general handler so that a specific kind, such as invalidShape for a
        // negative dimension, reaches the caller unchanged.
        throw;
    } catch (const std::exception&) {
        throw ANEMemoryError::allocationFailed();
    }
}

ANEMemoryOptimizer::Array ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                              const std::vector<std::int64_t>& shape,
                                                              MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto found = bufferPool_.find(key);
    if (found != bufferPool_.end() && found->second->shape() == shape &&
        found->second->dataType() == dataType) {
        return found->second;
    }
    Array array = createAlignedArray(shape, dataType);  // a failure leaves the pool as it was
    // Callers still holding the replaced array keep it alive; it is just no longer the pooled one.
    // Alternating two shapes under one key therefore allocates on each change.
    bufferPool_[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key,
                                                const std::vector<std::int64_t>& shape,
                                                MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    // Replaces even a matching array. The right side of the assignment is evaluated first, so a
    // failed allocation leaves no null entry under the key.
    bufferPool_[key] = createAlignedArray(shape, dataType);
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination,
                                       std::int64_t offset, bool pad) {
    // Comes before the offset check, so a bad offset into another type goes unreported.
    if (destination.dataType() != MLMultiArrayDataType::float32) return;
    const std::int64_t count = destination.count();
    if (offset < 0 || offset > count) {
        throw std::out_of_range("optimizedCopy offset " + std::to_string(offset) + " outside 0..." +
                                std::to_string(count));
    }
    // Surplus source values are dropped: 10 floats at offset 12 of 16 elements copy only 4.
    const std::int64_t length =
        std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(source.size()));
    auto* data = destination.data<float>();
    if (destination.isContiguous()) {
        if (length > 0)
            std::memcpy(data + offset, source.data(), static_cast<std::size_t>(length) * sizeof(float));
        if (pad && offset + length < count)
            std::memset(data + offset + length, 0,
                        static_cast<std::size_t>(count - offset - length) * sizeof(float));
        return;
    }
    // A logical index is not a storage slot here: in shape {3, 5} with strides {16, 1}, element 6
    // is row 1, column 1, which is slot 17.
    for (std::int64_t k = 0; k < length; ++k)
        data[destination.storageOffset(offset + k)] = source[static_cast<std::size_t>(k)];
    if (!pad) return;
    for (std::int64_t k = offset + length; k < count; ++k) data[destination.storageOffset(k)] = 0.0f;
    // Padding slots at the end of each row are part of what the hardware reads; clear them too.
    const auto& shape = destination.shape();
    const auto& strides = destination.strides();
    // Only for the row-padded layout (outer strides nest exactly), and never past the storage.
    bool rowPadded = shape.size() >= 2 && strides.back() == 1 && strides[shape.size() - 2] > shape.back();
    // For shape {2, 3, 20} with strides {96, 32, 1} the test is 96 == 32 * 3. Where it fails, the
    // gaps between rows may not be padding and are left alone.
    for (std::size_t d = 0; rowPadded && d + 2 < shape.size(); ++d)
        rowPadded = strides[d] == strides[d + 1] * shape[d + 1];
    if (rowPadded) {
        const std::int64_t rowLength = shape.back(), rowStride = strides[shape.size() - 2];
        // An innermost dimension of 0 would otherwise divide by zero.
        const std::int64_t rows = rowLength == 0 ? 0 : count / rowLength;
        const auto storage = static_cast<std::int64_t>(destination.storageByteCount() / sizeof(float));
        for (std::int64_t r = 0; r < rows; ++r) {
            // With shape {3, 5}, row 1 starts at slot 16, so slots 21 to 31 are cleared. Rows
            // before `offset` have their padding cleared too.
            const std::int64_t start = destination.storageOffset(r * rowLength) + rowLength;
            const std::int64_t end = std::min(start + rowStride - rowLength, storage);
            if (end > start)
                std::memset(data + start, 0, static_cast<std::size_t>(end - start) * sizeof(float));
        }
    }
}

ANEMemoryOptimizer::Array ANEMemoryOptimizer::createZeroCopyView(const Array& source,
                                                                 const std::vector<std::int64_t>& shape,
                                                                 std::int64_t offset) {
    // A shape or offset whose element count passes the 64-bit range reaches beyond any source.
    std::vector<std::int64_t> strides;
    try {
        strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    } catch (const ANEMemoryError&) {
        // Layout errors are turned into the one kind this method reports.
        throw ANEMemoryError::invalidArrayBounds();
    }
    std::int64_t needed = 0, available = 0, end = 0;
    if (!shape.empty() && __builtin_mul_overflow(strides[0], shape[0], &needed))
        throw ANEMemoryError::invalidArrayBounds();
    if (!source->shape().empty() &&
        __builtin_mul_overflow(source->strides()[0], source->shape()[0], &available))
        throw ANEMemoryError::invalidArrayBounds();
    // The counts include row padding. A {2, 16} view needs 32 elements, so in a {4, 16} source of
    // 64 an offset of 32 just fits and 33 is refused.
    if (offset < 0 || __builtin_add_overflow(offset, needed, &end) || end > available)
        throw ANEMemoryError::invalidArrayBounds();
    try {
        return MLMultiArray::view(source, offset, shape, strides);
    } catch (const std::exception&) {
        throw ANEMemoryError::invalidArrayBounds();
    }
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    // Drops only the pool's references; arrays still held by callers live on.
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

}  // namespace aurelon
