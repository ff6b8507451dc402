/*
 * Keeps a model's state buffers between predictions, along with single-precision copies for half-
 * and double-precision types. The constructor makes the zeroed buffers; a prediction then asks
 * working() for the values to compute on and afterwards reports the elements it wrote through
 * commit(), which converts them back. withMultiArray() hands out the buffer itself and marks the
 * copy stale, so the next working() converts it again. working() and commit() take no lock
 * themselves: their caller holds the mutex.
 */
#include "platform/coreml/MLState.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModelError.h"

namespace platform::coreml {

namespace {

bool keepsFloatCopy(MLMultiArrayDataType type) {
    return type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float64;
}

}  // namespace

MLState::MLState(const std::map<std::string, MLFeatureDescription>& descriptions) {
    for (const auto& [name, description] : descriptions) {
        if (!description.stateConstraint) continue;
        // New state starts as zeros.
        entries_[name].buffer = MLMultiArray::create(description.stateConstraint->bufferShape,
                                                     description.stateConstraint->dataType);
    }
}

MLState::~MLState() {
    for (auto& [name, entry] : entries_) std::free(entry.values);
}

// No entry is added or removed after construction, so the pointer stays valid while the state
// lives, and withMultiArray can look a name up before it locks.
MLState::Entry* MLState::find(const std::string& stateName) {
    auto found = entries_.find(stateName);
    return found == entries_.end() ? nullptr : &found->second;
}

void MLState::withMultiArray(const std::string& stateName, const std::function<void(MLMultiArray&)>& body) {
    Entry* entry = find(stateName);
    if (entry == nullptr)
        throw MLModelError(MLModelError::Code::featureType,
                           "the state has no buffer named '" + stateName + "'");
    std::lock_guard lock(mutex_);
    // The body may write the buffer: the copy is refreshed before the next prediction reads it.
    entry->valuesCurrent = false;
    body(*entry->buffer);
}

MLState::Working MLState::working(const std::string& stateName, bool halfInPlace) {
    Entry* entry = find(stateName);
    if (entry == nullptr) return {};
    MLMultiArray& buffer = *entry->buffer;
    if (!keepsFloatCopy(buffer.dataType()) || !buffer.isContiguous())
        return {entry->buffer, buffer.dataPointer()};
    if (halfInPlace && buffer.dataType() == MLMultiArrayDataType::float16) {
        // The buffer is always up to date (every prediction's writes are carried into it); the copy
        // would go stale as this prediction writes the buffer, so it goes now.
        std::free(entry->values);
        entry->values = nullptr;
        entry->valuesCurrent = false;
        return {entry->buffer, buffer.dataPointer(), true};
    }
    const auto n = static_cast<std::size_t>(buffer.count());
    if (entry->values == nullptr) {
        // std::aligned_alloc wants a size that is a multiple of the alignment: 17 floats are 68
        // bytes and become 128. An empty buffer still asks for 64 bytes, so a null result means
        // the allocation failed.
        const std::size_t bytes = std::max<std::size_t>((n * sizeof(float) + 63) / 64 * 64, 64);
        entry->values = static_cast<float*>(std::aligned_alloc(64, bytes));
        if (entry->values == nullptr) throw std::bad_alloc();
        entry->valuesCurrent = false;
    }
    if (!entry->valuesCurrent) {
        if (buffer.dataType() == MLMultiArrayDataType::float16) {
            accelerate::convertHalfToFloat(buffer.data<std::uint16_t>(), entry->values, n);
        } else {
            for (std::size_t k = 0; k < n; ++k)
                entry->values[k] = static_cast<float>(buffer.data<double>()[k]);
        }
        entry->valuesCurrent = true;
    }
    return {entry->buffer, entry->values};
}

std::size_t MLState::workingCopyBytes() {
    // Waits for a running prediction, which holds this mutex; a thread that already holds it must
    // not call this.
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& [name, entry] : entries_) {
        if (entry.values != nullptr) bytes += static_cast<std::size_t>(entry.buffer->count()) * sizeof(float);
    }
    return bytes;
}

void MLState::commit(const std::string& stateName, std::int64_t begin, std::int64_t end) {
    Entry* entry = find(stateName);
    // Without a copy the prediction wrote straight into the buffer, so nothing is left to convert.
    // The range is then clamped to the buffer: [-2, 10) of 8 elements becomes [0, 8).
    if (entry == nullptr || entry->values == nullptr) return;
    MLMultiArray& buffer = *entry->buffer;
    begin = std::max<std::int64_t>(begin, 0);
    end = std::min(end, buffer.count());
    if (begin >= end) return;
    const auto first = static_cast<std::size_t>(begin), n = static_cast<std::size_t>(end - begin);
    if (buffer.dataType() == MLMultiArrayDataType::float16) {
        accelerate::convertFloatToHalf(entry->values + first, buffer.data<std::uint16_t>() + first, n);
    } else {
        for (std::size_t k = first; k < first + n; ++k) buffer.data<double>()[k] = entry->values[k];
    }
}

}  // namespace platform::coreml
