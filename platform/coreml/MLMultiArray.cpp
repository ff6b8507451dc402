#include "platform/coreml/MLMultiArray.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/mil/Numbers.h"

namespace platform::coreml {

namespace {

constexpr std::size_t kAlignment = 64;

[[noreturn]] void fail(const std::string& message) {
    throw MLModelError(MLModelError::Code::parameters, message);
}

std::string shapeText(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

void validateType(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16:
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::float64:
        case MLMultiArrayDataType::int32:
            return;
    }
    fail("unknown multi-array data type " + std::to_string(static_cast<std::int32_t>(type)));
}

// Element count of the shape, checked for negative dimensions and overflow.
std::int64_t checkedCount(std::span<const std::int64_t> shape) {
    bool empty = false;
    for (std::int64_t d : shape) {
        if (d < 0) fail("multi-array shape " + shapeText(shape) + " has a negative dimension");
        empty = empty || d == 0;
    }
    // No element, wherever the zero stands: the dimensions before it may multiply past any range.
    if (empty) return 0;
    std::int64_t count = 1;
    for (std::int64_t d : shape) {
        if (d != 0 && count > std::numeric_limits<std::int64_t>::max() / 4 / d) {
            fail("multi-array shape " + shapeText(shape) + " is too large");
        }
        count *= d;
    }
    return count;
}

// Exact number of elements from the first addressed element to the last one, inclusive; refused
// when it would not leave room to count its bytes.
std::int64_t spanElements(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
    std::int64_t last = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        std::int64_t reach = 0;
        if (__builtin_mul_overflow(shape[i] - 1, strides[i], &reach) ||
            __builtin_add_overflow(last, reach, &last) ||
            last >= std::numeric_limits<std::int64_t>::max() / 8) {
            fail("multi-array strides are too large");
        }
    }
    return last + 1;
}

// Elements of the storage block that the strides address: the largest dimension-times-stride (the
// usual outermost row block, trailing padding included), or the exact span when overlapping strides
// (windows over one signal) reach further; 1 for rank 0, 0 when a dimension is 0.
std::int64_t blockElements(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
    if (shape.empty()) return 1;
    // Nothing is addressed, however far the strides of the dimensions before the zero reach.
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
    std::int64_t block = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (strides[i] < 0) fail("multi-array strides must not be negative");
        if (strides[i] != 0 && shape[i] > std::numeric_limits<std::int64_t>::max() / 8 / strides[i]) {
            fail("multi-array strides are too large");
        }
        block = std::max(block, shape[i] * strides[i]);
    }
    // The span is at least one element, which a stride of zero in every dimension still addresses.
    return std::max(block, spanElements(shape, strides));
}

// Released storage of large arrays, kept for the next array that fits it: the smallest kept block of
// at least its size and at most twice it, so a short input after long ones (the last chunk of a
// text) takes their blocks rather than leaving a set of its own sizes in the pool. Predictions create
// their outputs anew every time; giving big blocks back to the system and faulting them in again
// costs more than running a small model, and serialises threads predicting side by side on the
// kernel's lock of the address space. At most kPoolBytes are kept, so an idle process holds little.
class BlockPool {
public:
    static constexpr std::size_t kSmallest = 64 * 1024;
    static constexpr std::size_t kPoolBytes = 64 * 1024 * 1024;

    // A kept block for `size` bytes, or null; `size` becomes the block's own size.
    void* take(std::size_t& size) {
        std::lock_guard lock(mutex_);
        auto found = free_.lower_bound(size);
        if (found == free_.end() || found->first / 2 > size) return nullptr;
        void* block = found->second.back();
        found->second.pop_back();
        size = found->first;
        if (found->second.empty()) free_.erase(found);
        held_ -= size;
        return block;
    }

    // Frees every pooled block.
    void drain() {
        std::lock_guard lock(mutex_);
        for (auto& [size, blocks] : free_)
            for (void* block : blocks) std::free(block);
        free_.clear();
        held_ = 0;
    }

    // Gives every pooled block's pages back, keeping the blocks; the bytes given back.
    std::size_t releasePages() {
        std::lock_guard lock(mutex_);
        std::size_t released = 0;
        for (auto& [size, blocks] : free_)
            for (void* block : blocks) released += detail::releaseWholePages(block, size);
        return released;
    }

    std::size_t residentBytes() {
        std::lock_guard lock(mutex_);
        std::size_t resident = 0;
        for (auto& [size, blocks] : free_)
            for (void* block : blocks) resident += detail::residentBytes(block, size);
        return resident;
    }

    bool give(void* block, std::size_t size) {
        std::lock_guard lock(mutex_);
        if (held_ + size > kPoolBytes) return false;
        free_[size].push_back(block);
        held_ += size;
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::size_t, std::vector<void*>> free_;
    std::size_t held_ = 0;
};

// Never destroyed: arrays released while the process exits still find it.
BlockPool& blockPool() {
    static BlockPool* pool = new BlockPool;
    return *pool;
}

// Blocks too big for the pool come fresh from the system every time; on huge pages, faulting one in
// costs a fault per 2 MB instead of one per 4 KB (a 100 MB cache state is 25,600 small faults). Such
// blocks start on a huge-page boundary and only their whole huge pages are advised, so the tail stays
// on small pages and no memory is spent beyond the block.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kHugePageThreshold = 2 * kHugePage;

// Bytes reserved for an array of `bytes`: a multiple of the alignment and, for blocks the pool keeps,
// the next of 32 steps per doubling. Arrays whose sizes differ a little (a chunk of speech a few
// frames longer than the last) then mostly take each other's released blocks, instead of each size
// leaving its own blocks in the pool until it is full; the cost is at most a 32nd more.
std::size_t reservedBytes(std::size_t bytes) {
    const std::size_t rounded = std::max<std::size_t>((bytes + kAlignment - 1) / kAlignment * kAlignment, kAlignment);
    if (rounded < BlockPool::kSmallest) return rounded;
    const std::size_t step = std::bit_floor(rounded) / 32;
    return (rounded + step - 1) / step * step;
}

// `size` becomes the size of the block returned, which a kept block may exceed.
void* allocateUninitialized(std::size_t& size) {
    void* memory = size >= BlockPool::kSmallest ? blockPool().take(size) : nullptr;
    if (memory != nullptr) return memory;
    if (size < kHugePageThreshold) {
        memory = std::aligned_alloc(kAlignment, size);
        if (memory == nullptr) throw std::bad_alloc();
        return memory;
    }
    if (posix_memalign(&memory, kHugePage, size) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Advice only: where huge pages are off, the block works as it is.
    (void)madvise(memory, size / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    return memory;
}

// Zeroes the `bytes` asked for; `size` as for allocateUninitialized.
void* allocateZeroed(std::size_t bytes, std::size_t& size) {
    size = bytes;
    void* memory = allocateUninitialized(size);
    std::memset(memory, 0, bytes);
    return memory;
}

}  // namespace

struct MLMultiArray::Storage {
    void* bytes = nullptr;
    std::size_t size = 0;
    Deallocator deallocator;
    bool owned = false;

    ~Storage() {
        if (owned) {
            if (size < BlockPool::kSmallest || !blockPool().give(bytes, size)) std::free(bytes);
        } else if (deallocator) {
            deallocator(bytes);
        }
    }
};

void releaseUnusedMemory() {
    blockPool().drain();
    malloc_trim(0);
}

std::size_t releasePooledPages() {
    return blockPool().releasePages();
}

std::size_t pooledResidentBytes() {
    return blockPool().residentBytes();
}

namespace detail {

namespace {

std::uintptr_t pageSize() {
    static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

std::size_t releaseWholePages(void* data, std::size_t bytes) {
    const std::uintptr_t page = pageSize();
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + bytes) / page * page;
    if (data == nullptr || end <= first) return 0;
    // Advice the kernel always follows for private anonymous memory; where it is refused the pages
    // just stay.
    if (madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED) != 0) return 0;
    return end - first;
}

std::size_t residentBytes(const void* data, std::size_t bytes) {
    if (data == nullptr || bytes == 0) return 0;
    const std::uintptr_t page = pageSize();
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = start / page * page;
    const std::uintptr_t end = (start + bytes + page - 1) / page * page;
    std::vector<unsigned char> present((end - first) / page);
    if (mincore(reinterpret_cast<void*>(first), end - first, present.data()) != 0) return 0;
    std::size_t resident = 0;
    for (const unsigned char flags : present) resident += (flags & 1) != 0 ? page : 0;
    return resident;
}

}  // namespace detail

std::size_t elementSize(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16:
            return 2;
        case MLMultiArrayDataType::float64:
            return 8;
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::int32:
            return 4;
    }
    return 4;
}

const char* dataTypeName(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16:
            return "Float16";
        case MLMultiArrayDataType::float32:
            return "Float32";
        case MLMultiArrayDataType::float64:
            return "Float64";
        case MLMultiArrayDataType::int32:
            return "Int32";
    }
    return "Unknown";
}

namespace detail {
void checkElementType(MLMultiArrayDataType actual, MLMultiArrayDataType wanted) {
    if (actual != wanted) {
        throw MLModelError(
            MLModelError::Code::featureType,
            std::string("multi-array holds ") + dataTypeName(actual) + ", not " + dataTypeName(wanted));
    }
}
}  // namespace detail

std::vector<std::int64_t> MLMultiArray::contiguousStrides(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size());
    std::int64_t stride = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        // Only an array with no element (a zero dimension further out) gets here past 64 bits; its
        // strides address nothing, and stay at the largest value rather than wrapping negative.
        if (__builtin_mul_overflow(stride, std::max<std::int64_t>(shape[i], 1), &stride))
            stride = std::numeric_limits<std::int64_t>::max();
    }
    return strides;
}

MLMultiArray::MLMultiArray(Passkey, std::shared_ptr<Storage> storage, void* data,
                           std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                           std::vector<std::int64_t> strides)
    : storage_(std::move(storage)),
      data_(data),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      type_(type) {
    count_ = checkedCount(shape_);
    storageBytes_ = static_cast<std::size_t>(blockElements(shape_, strides_)) * elementSize(type_);
}

std::shared_ptr<MLMultiArray> MLMultiArray::create(std::vector<std::int64_t> shape,
                                                   MLMultiArrayDataType type) {
    checkedCount(shape);  // before the strides, whose product must not overflow
    auto strides = contiguousStrides(shape);
    return create(std::move(shape), type, std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::create(std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                                                   std::vector<std::int64_t> strides) {
    validateType(type);
    checkedCount(shape);
    if (strides.size() != shape.size()) {
        fail("multi-array strides " + shapeText(strides) + " do not match shape " + shapeText(shape));
    }
    const std::size_t bytes = static_cast<std::size_t>(blockElements(shape, strides)) * elementSize(type);
    std::size_t size = 0;
    void* memory = allocateZeroed(reservedBytes(bytes), size);
    auto storage = std::make_shared<Storage>();
    storage->bytes = memory;
    storage->size = size;
    storage->owned = true;
    return std::make_shared<MLMultiArray>(Passkey{}, std::move(storage), memory, std::move(shape), type,
                                          std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::copy(const MLMultiArray& source) {
    const std::size_t element = elementSize(source.type_);
    const std::size_t bytes = static_cast<std::size_t>(source.count_) * element;
    const std::size_t rounded = reservedBytes(bytes);
    std::size_t size = rounded;
    auto storage = std::make_shared<Storage>();
    storage->bytes = allocateUninitialized(size);
    storage->size = size;
    storage->owned = true;
    auto* target = static_cast<std::byte*>(storage->bytes);
    const auto* from = static_cast<const std::byte*>(source.data_);
    if (source.isContiguous()) {
        if (bytes > 0) std::memcpy(target, from, bytes);
    } else {
        for (std::int64_t k = 0; k < source.count_; ++k)
            std::memcpy(target + static_cast<std::size_t>(k) * element,
                        from + static_cast<std::size_t>(source.storageOffset(k)) * element, element);
    }
    std::memset(target + bytes, 0, rounded - bytes);  // the alignment padding, as create() leaves it
    void* memory = storage->bytes;
    return std::make_shared<MLMultiArray>(Passkey{}, std::move(storage), memory, source.shape_, source.type_,
                                          contiguousStrides(source.shape_));
}

std::shared_ptr<MLMultiArray> MLMultiArray::wrap(void* data, std::vector<std::int64_t> shape,
                                                 MLMultiArrayDataType type, std::vector<std::int64_t> strides,
                                                 Deallocator deallocator) {
    // Take ownership first, so a rejected shape still hands the memory to its deallocator.
    auto storage = std::make_shared<Storage>();
    storage->bytes = data;
    storage->deallocator = std::move(deallocator);
    validateType(type);
    checkedCount(shape);
    if (strides.size() != shape.size()) {
        fail("multi-array strides " + shapeText(strides) + " do not match shape " + shapeText(shape));
    }
    const std::int64_t block = blockElements(shape, strides);
    if (data == nullptr && block > 0) fail("multi-array data pointer is null");
    storage->size = static_cast<std::size_t>(block) * elementSize(type);
    return std::make_shared<MLMultiArray>(Passkey{}, std::move(storage), data, std::move(shape), type,
                                          std::move(strides));
}

std::shared_ptr<MLMultiArray> MLMultiArray::view(const std::shared_ptr<MLMultiArray>& source,
                                                 std::int64_t elementOffset, std::vector<std::int64_t> shape,
                                                 std::vector<std::int64_t> strides) {
    if (!source) fail("multi-array view of nothing");
    checkedCount(shape);
    if (strides.size() != shape.size()) {
        fail("multi-array strides " + shapeText(strides) + " do not match shape " + shapeText(shape));
    }
    const std::size_t size = elementSize(source->type_);
    const std::int64_t available = static_cast<std::int64_t>(source->storageBytes_ / size);
    const std::int64_t needed = spanElements(shape, strides);
    if (elementOffset < 0 || elementOffset > available || needed > available - elementOffset) {
        fail("multi-array view " + shapeText(shape) + " at offset " + std::to_string(elementOffset) +
             " reaches past its source of " + std::to_string(available) + " elements");
    }
    auto* data = static_cast<std::uint8_t*>(source->data_) + elementOffset * static_cast<std::int64_t>(size);
    auto result = std::make_shared<MLMultiArray>(Passkey{}, source->storage_, data, std::move(shape),
                                                 source->type_, std::move(strides));
    // The view never claims storage beyond what its source has after the offset.
    result->storageBytes_ =
        std::min(result->storageBytes_, static_cast<std::size_t>(available - elementOffset) * size);
    return result;
}

bool MLMultiArray::isContiguous() const {
    std::int64_t expected = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] != 1 && strides_[i] != expected) return false;
        // A product past 64 bits means a zero dimension further out (the count fits), whose stride
        // cannot be that product: not contiguous, as the exact product would say.
        if (__builtin_mul_overflow(expected, shape_[i], &expected)) return false;
    }
    return true;
}

std::int64_t MLMultiArray::storageOffset(std::int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_) {
        throw std::out_of_range("multi-array index " + std::to_string(linearIndex) + " outside " +
                                std::to_string(count_) + " elements");
    }
    std::int64_t offset = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        offset += (linearIndex % shape_[i]) * strides_[i];
        linearIndex /= shape_[i];
    }
    return offset;
}

std::int64_t MLMultiArray::storageOffset(std::span<const std::int64_t> indices) const {
    if (indices.size() != shape_.size()) {
        throw std::out_of_range("multi-array of rank " + std::to_string(shape_.size()) + " indexed with " +
                                std::to_string(indices.size()) + " indices");
    }
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] < 0 || indices[i] >= shape_[i]) {
            throw std::out_of_range("multi-array index " + shapeText(indices) + " outside shape " +
                                    shapeText(shape_));
        }
        offset += indices[i] * strides_[i];
    }
    return offset;
}

double MLMultiArray::readAt(std::int64_t offset) const {
    switch (type_) {
        case MLMultiArrayDataType::float16:
            return accelerate::halfBitsToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
        case MLMultiArrayDataType::float32:
            return static_cast<const float*>(data_)[offset];
        case MLMultiArrayDataType::float64:
            return static_cast<const double*>(data_)[offset];
        case MLMultiArrayDataType::int32:
            return static_cast<const std::int32_t*>(data_)[offset];
    }
    return 0;
}

void MLMultiArray::writeAt(std::int64_t offset, double value) {
    switch (type_) {
        case MLMultiArrayDataType::float16:
            static_cast<std::uint16_t*>(data_)[offset] =
                accelerate::floatToHalfBits(mil::floatRoundedToOdd(value));
            return;
        case MLMultiArrayDataType::float32:
            static_cast<float*>(data_)[offset] = static_cast<float>(value);
            return;
        case MLMultiArrayDataType::float64:
            static_cast<double*>(data_)[offset] = value;
            return;
        case MLMultiArrayDataType::int32: {
            // Saturate rather than invoke undefined behaviour on out-of-range values.
            std::int32_t v = 0;
            if (value != value) {
                v = 0;
            } else if (value >= 2147483647.0) {
                v = std::numeric_limits<std::int32_t>::max();
            } else if (value <= -2147483648.0) {
                v = std::numeric_limits<std::int32_t>::min();
            } else {
                v = static_cast<std::int32_t>(value);
            }
            static_cast<std::int32_t*>(data_)[offset] = v;
            return;
        }
    }
}

double MLMultiArray::value(std::int64_t linearIndex) const {
    return readAt(storageOffset(linearIndex));
}

void MLMultiArray::setValue(std::int64_t linearIndex, double value) {
    writeAt(storageOffset(linearIndex), value);
}

double MLMultiArray::value(std::initializer_list<std::int64_t> indices) const {
    return readAt(storageOffset(std::span<const std::int64_t>(indices.begin(), indices.size())));
}

void MLMultiArray::setValue(std::initializer_list<std::int64_t> indices, double value) {
    writeAt(storageOffset(std::span<const std::int64_t>(indices.begin(), indices.size())), value);
}

std::vector<float> MLMultiArray::toFloatVector() const {
    std::vector<float> values(static_cast<std::size_t>(count_));
    if (type_ == MLMultiArrayDataType::float32 && isContiguous()) {
        if (count_ > 0) std::memcpy(values.data(), data_, values.size() * sizeof(float));
        return values;
    }
    for (std::int64_t i = 0; i < count_; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(value(i));
    return values;
}

std::string MLMultiArray::description() const {
    std::string out = std::string("MultiArray (") + dataTypeName(type_);
    for (std::size_t k = 0; k < shape_.size(); ++k) out += (k == 0 ? " " : " x ") + std::to_string(shape_[k]);
    return out + ")";
}

}  // namespace platform::coreml
