#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::coreml {

// Element types of a multi-array. The raw values are the platform's own codes (the type kind in the
// high half, the bit width in the low half); messages print them as numbers.
enum class MLMultiArrayDataType : std::int32_t {
    float16 = 0x10000 | 16,
    float32 = 0x10000 | 32,
    float64 = 0x10000 | 64,
    int32 = 0x20000 | 32,
};

// Bytes per element: 2, 4, 8 or 4.
std::size_t elementSize(MLMultiArrayDataType type);
// "Float16", "Float32", "Float64", "Int32" (the spelling of metadata.json).
const char* dataTypeName(MLMultiArrayDataType type);

// A shaped, strided block of numbers. Multi-arrays are shared objects (always held through
// std::shared_ptr), like the platform type they stand in for: a feature value, a pool or an output
// backing refers to the same array, and writing its memory is seen by every holder.
//
// Storage is one of
//   - owned: 64-byte aligned, zero-filled, freed with the array;
//   - external: the caller's memory, handed to a deallocator (if any) when the array goes away;
//   - a view: a window onto another array's storage, which it keeps alive.
// Strides are in elements and never negative. Element access by linear index walks the logical
// shape in row-major order and honours the strides.
class MLMultiArray {
    struct Passkey {};

public:
    using Deallocator = std::function<void(void* bytes)>;

    // Contiguous row-major storage.
    static std::shared_ptr<MLMultiArray> create(std::vector<std::int64_t> shape, MLMultiArrayDataType type);
    // Owned storage laid out with the given strides (padding included, all zero).
    static std::shared_ptr<MLMultiArray> create(std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                                                std::vector<std::int64_t> strides);
    // The caller's memory. `deallocator` (may be empty) receives `data` when the array goes away.
    static std::shared_ptr<MLMultiArray> wrap(void* data, std::vector<std::int64_t> shape,
                                              MLMultiArrayDataType type, std::vector<std::int64_t> strides,
                                              Deallocator deallocator = {});
    // A window onto `source`'s storage starting `elementOffset` elements after its first element. Fails
    // when the window reaches past the source's storage.
    static std::shared_ptr<MLMultiArray> view(const std::shared_ptr<MLMultiArray>& source,
                                              std::int64_t elementOffset, std::vector<std::int64_t> shape,
                                              std::vector<std::int64_t> strides);

    // A deep copy: contiguous storage of its own holding `source`'s elements in logical order, of the
    // same shape and type. The storage is written once, not zero-filled first, so copying a large array
    // (a model's whole cache state, say) costs one pass over its bytes.
    static std::shared_ptr<MLMultiArray> copy(const MLMultiArray& source);

    // Row-major strides of a contiguous array of this shape.
    static std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape);

    const std::vector<std::int64_t>& shape() const { return shape_; }
    const std::vector<std::int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return type_; }
    std::size_t rank() const { return shape_.size(); }
    // Number of elements: the product of the shape (1 for rank 0).
    std::int64_t count() const { return count_; }
    // Bytes spanned by the storage the strides address, padding included.
    std::size_t storageByteCount() const { return storageBytes_; }
    // True when the strides are the row-major ones (no padding, no gaps).
    bool isContiguous() const;

    void* dataPointer() { return data_; }
    const void* dataPointer() const { return data_; }
    // Typed access to the storage; the type must match (float16 is std::uint16_t).
    template <class T>
    T* data();
    template <class T>
    const T* data() const;

    // Offset in elements of the element at this linear (row-major, logical) index.
    std::int64_t storageOffset(std::int64_t linearIndex) const;
    std::int64_t storageOffset(std::span<const std::int64_t> indices) const;

    // Element access converting to and from double. Out-of-range indices throw.
    double value(std::int64_t linearIndex) const;
    void setValue(std::int64_t linearIndex, double value);
    double value(std::initializer_list<std::int64_t> indices) const;
    void setValue(std::initializer_list<std::int64_t> indices, double value);

    // Copies the elements into a float vector in logical order.
    std::vector<float> toFloatVector() const;

    // "MultiArray (Float32 1 x 640 x 1)".
    std::string description() const;

    struct Storage;
    MLMultiArray(Passkey, std::shared_ptr<Storage> storage, void* data, std::vector<std::int64_t> shape,
                 MLMultiArrayDataType type, std::vector<std::int64_t> strides);

private:
    double readAt(std::int64_t offset) const;
    void writeAt(std::int64_t offset, double value);

    std::shared_ptr<Storage> storage_;
    void* data_;
    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    MLMultiArrayDataType type_;
    std::int64_t count_ = 0;
    std::size_t storageBytes_ = 0;
};

// Hands the memory the runtime keeps for reuse back to the system: the pooled storage of released
// arrays and the allocator's free pages. For a caller that has just released its models, so that the
// process's resident memory falls back with them (freed heap memory otherwise stays resident).
void releaseUnusedMemory();

// Gives the pages of the array storage the runtime keeps pooled for reuse back to the system, keeping
// the blocks themselves: the next array that takes one faults its pages in again, zero-filled, instead
// of allocating. Arrays in use are untouched. For an engine that has finished a run and goes idle, so
// that its released arrays stop counting in the process's resident memory. Returns the bytes given
// back (whole pages only).
std::size_t releasePooledPages();
// Bytes of the pooled blocks' pages that are resident.
std::size_t pooledResidentBytes();

namespace detail {
// Gives the whole pages within [data, data + bytes) back to the system (they read as zeros on their
// next use); the memory stays its owner's. Returns the bytes given back.
std::size_t releaseWholePages(void* data, std::size_t bytes);
// Bytes of the pages overlapping [data, data + bytes) that are resident.
std::size_t residentBytes(const void* data, std::size_t bytes);
void checkElementType(MLMultiArrayDataType actual, MLMultiArrayDataType wanted);
template <class T>
constexpr MLMultiArrayDataType typeOf();
template <>
constexpr MLMultiArrayDataType typeOf<float>() {
    return MLMultiArrayDataType::float32;
}
template <>
constexpr MLMultiArrayDataType typeOf<double>() {
    return MLMultiArrayDataType::float64;
}
template <>
constexpr MLMultiArrayDataType typeOf<std::int32_t>() {
    return MLMultiArrayDataType::int32;
}
template <>
constexpr MLMultiArrayDataType typeOf<std::uint16_t>() {
    return MLMultiArrayDataType::float16;
}
}  // namespace detail

template <class T>
T* MLMultiArray::data() {
    detail::checkElementType(type_, detail::typeOf<T>());
    return static_cast<T*>(data_);
}

template <class T>
const T* MLMultiArray::data() const {
    detail::checkElementType(type_, detail::typeOf<T>());
    return static_cast<const T*>(data_);
}

}  // namespace platform::coreml
