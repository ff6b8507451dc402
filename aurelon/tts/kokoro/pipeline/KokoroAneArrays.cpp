/*
 * Makes zeroed Core ML arrays, fills them from plain values or from other arrays, and reads arrays
 * back as floats. Each maker first checks that the shape holds exactly the values given, then lets
 * makeArray pick the memory by allocation mode: with slack behind the data, exact, or ending at a
 * protected page. The array owns that memory through a deallocator that matches where it came
 * from. Large blocks outside guard mode return to one process-wide cache behind a mutex, which
 * keeps them for later arrays until releaseCachedMemory unmaps them. Copies and reads use bulk
 * conversion when the source is contiguous and walk its strides otherwise.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/ArrayLayout.h"

namespace aurelon {

namespace cm = platform::coreml;
namespace acc = platform::accelerate;

namespace {

std::string shapeText(std::span<const std::int64_t> shape) {
    return ModelOutputs::shapeText(std::vector<std::int64_t>(shape.begin(), shape.end()));
}

// makeArray divides by this size, so a new element type needs its case here before an array of it
// can be made.
std::size_t bytesPerElement(cm::MLMultiArrayDataType type) {
    switch (type) {
        case cm::MLMultiArrayDataType::float16:
            return 2;
        case cm::MLMultiArrayDataType::float32:
        case cm::MLMultiArrayDataType::int32:
            return 4;
        case cm::MLMultiArrayDataType::float64:
            return 8;
    }
    return 0;
}

// A zeroed, 64-byte aligned heap block of max(bytes, 1) bytes.
void* alignedZeroed(std::size_t bytes) {
    // posix_memalign may answer a request for zero bytes with a null pointer; one byte gives an
    // empty array a real address.
    const std::size_t size = std::max<std::size_t>(bytes, 1);
    void* block = nullptr;
    if (::posix_memalign(&block, KokoroAneArrays::kAlignment, size) != 0) throw std::bad_alloc();
    // Memory from posix_memalign has undefined contents, and callers count on zeros, also in the
    // slack behind the data.
    std::memset(block, 0, size);
    return block;
}

KokoroAneArrays::Array wrap(void* data, std::span<const std::int64_t> shape, cm::MLMultiArrayDataType type,
                            cm::MLMultiArray::Deallocator deallocator) {
    std::vector<std::int64_t> dims(shape.begin(), shape.end());
    // Worked out from dims before the call below moves it away.
    std::vector<std::int64_t> strides = cm::MLMultiArray::contiguousStrides(dims);
    // The array owns the buffer from here on, also when it refuses the shape.
    return cm::MLMultiArray::wrap(data, std::move(dims), type, std::move(strides), std::move(deallocator));
}

// Large array blocks, kept for reuse. A chunk of speech makes several arrays of a megabyte or more
// and drops them when it is done, and the next chunk makes the same arrays a few frames longer or
// shorter. Taken from the heap, those blocks leave holes the next sizes do not fit, the heap grows and
// its freed memory stays resident; mapped afresh for every chunk, faulting their pages in costs more
// than the arrays' work. So they are mapped once, with a 16th to spare for longer chunks, handed back
// here when their array goes, and given to the next array they fit: the smallest block at least its
// size and at most twice it. A reused block is zeroed up to the size asked for, as a fresh mapping is.
class MappedBlocks {
public:
    // The limit covers idle blocks only; those owned by live arrays do not count.
    static constexpr std::size_t kCachedBytes = 32 * 1024 * 1024;

    // The size is that of the whole mapping, not what an array asked for: munmap needs it, and it
    // decides which later requests the block can serve.
    struct Block {
        void* data = nullptr;
        std::size_t size = 0;
    };

    // Looks for a kept block under the lock, but clears it or maps a new one after letting go, so
    // other threads do not wait for that work. Once erased from free_, a block belongs to this
    // caller alone.
    Block take(std::size_t bytes) {
        Block kept;
        {
            std::lock_guard lock(mutex_);
            const auto found = free_.lower_bound(bytes);
            // For 3 MiB a block of 5 MiB is taken (2.5 <= 3) and one of 7 MiB is left (3.5 > 3).
            // lower_bound gave the smallest block that fits, so if this one is too large the
            // others are as well. Halving the block instead of doubling the request cannot
            // overflow.
            if (found != free_.end() && found->first / 2 <= bytes) {
                kept = {found->second, found->first};
                free_.erase(found);
                held_ -= kept.size;
            }
        }
        if (kept.data != nullptr) {
            // Only the requested part is cleared; the rest of the block may still hold data of an
            // earlier array.
            std::memset(kept.data, 0, bytes);
            return kept;
        }
        const std::size_t page = KokoroAneArrays::pageSize();
        // Adds the spare 16th, then rounds up to whole pages. With 16,384-byte pages, 5,000,000
        // bytes become 5,312,500 and then 325 pages, 5,324,800 bytes.
        const std::size_t size = (bytes + bytes / 16 + page - 1) / page * page;
        void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            throw KokoroAneError::inputProcessingFailed("mmap of " + std::to_string(size) + " bytes failed");
        // Fresh anonymous pages read as zero; a mapping starts on a page, so it is aligned as asked.
        return {mapping, size};
    }

    // Keeps the block if the idle total stays within the limit, else unmaps it once the lock is
    // released. A block larger than the limit is therefore never kept. The caller must not touch
    // the memory afterwards, as another thread may take it at once.
    void give(Block block) {
        {
            std::lock_guard lock(mutex_);
            if (held_ + block.size <= kCachedBytes) {
                free_.emplace(block.size, block.data);
                held_ += block.size;
                return;
            }
        }
        ::munmap(block.data, block.size);
    }

    // Moves the whole list out under the lock and unmaps it afterwards, so arrays can be made and
    // dropped meanwhile. Blocks in use are not affected and can fill the cache again when their
    // arrays go.
    std::size_t drain() {
        std::multimap<std::size_t, void*> blocks;
        std::size_t bytes = 0;
        {
            std::lock_guard lock(mutex_);
            blocks.swap(free_);
            bytes = std::exchange(held_, 0);
        }
        for (const auto& [size, data] : blocks) ::munmap(data, size);
        return bytes;
    }

    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    std::mutex mutex_;
    // Idle blocks by size. Several may have the same size, which a plain map would not hold.
    std::multimap<std::size_t, void*> free_;
    // The sum of the sizes in free_. The two must change together under mutex_, or the limit in
    // give stops being right.
    std::size_t held_ = 0;
};

// Never destroyed: arrays released while the process exits still find it.
MappedBlocks& mappedBlocks() {
    static auto* blocks = new MappedBlocks;
    return *blocks;
}

// A zeroed block of `bytes` for an array: large ones reused mapped blocks, small ones from the heap.
KokoroAneArrays::Array zeroedArray(std::size_t bytes, std::span<const std::int64_t> shape,
                                   cm::MLMultiArrayDataType type) {
    if (bytes < KokoroAneArrays::kMappedBytes)
        return wrap(alignedZeroed(bytes), shape, type, [](void* p) { std::free(p); });
    const MappedBlocks::Block block = mappedBlocks().take(bytes);
    // The deallocator has to hand back the mapped size, which is usually larger than `bytes`; with
    // the smaller number the block would be filed wrongly and unmapped only in part.
    const std::size_t size = block.size;
    return wrap(block.data, shape, type, [size](void* p) { mappedBlocks().give({p, size}); });
}

// Reads element `offset` of the storage as a float, whatever the element type.
float readAt(const cm::MLMultiArray& array, std::int64_t offset) {
    switch (array.dataType()) {
        case cm::MLMultiArrayDataType::float16:
            return acc::halfBitsToFloat(array.data<std::uint16_t>()[offset]);
        case cm::MLMultiArrayDataType::float32:
            return array.data<float>()[offset];
        case cm::MLMultiArrayDataType::float64:
            return static_cast<float>(array.data<double>()[offset]);
        case cm::MLMultiArrayDataType::int32:
            return static_cast<float>(array.data<std::int32_t>()[offset]);
    }
    return 0;
}

// `count` comes from elementCount, which never returns a negative number, so the cast keeps its
// value.
void checkCount(std::span<const std::int64_t> shape, std::int64_t count, std::size_t values) {
    if (static_cast<std::size_t>(count) != values)
        throw KokoroAneError::inputProcessingFailed("shape " + shapeText(shape) + " holds " +
                                                    std::to_string(count) + " values, got " +
                                                    std::to_string(values));
}

// A fresh array of `type` holding the elements of `source` converted.
KokoroAneArrays::Array copyOf(std::span<const std::int64_t> shape, const cm::MLMultiArray& source,
                              cm::MLMultiArrayDataType type) {
    // Only the counts must agree, not the shapes: a source of {2, 3} can fill {1, 6}, its elements
    // keeping their order.
    const std::int64_t count = KokoroAneArrays::elementCount(shape);
    if (count != source.count())
        throw KokoroAneError::inputProcessingFailed("shape " + shapeText(shape) + " holds " +
                                                    std::to_string(count) + " values, got " +
                                                    std::to_string(source.count()));
    auto destination = KokoroAneArrays::makeArray(shape, type, KokoroAneArrays::currentAllocation());
    const auto n = static_cast<std::size_t>(count);
    if (n == 0) return destination;
    // Without gaps between elements the storage is one run of n values, which a single copy or
    // conversion can handle. Other layouts and type pairs fall through to the walk below.
    if (KokoroAneArrays::isContiguous(source)) {
        if (source.dataType() == type) {
            std::memcpy(destination->dataPointer(), source.dataPointer(), n * bytesPerElement(type));
            return destination;
        }
        if (type == cm::MLMultiArrayDataType::float16 && source.dataType() == cm::MLMultiArrayDataType::float32) {
            acc::convertFloatToHalf(source.data<float>(), destination->data<std::uint16_t>(), n);
            return destination;
        }
        if (type == cm::MLMultiArrayDataType::float32 && source.dataType() == cm::MLMultiArrayDataType::float16) {
            acc::convertHalfToFloat(source.data<std::uint16_t>(), destination->data<float>(), n);
            return destination;
        }
    }
    // Counts up by one for each offset visited, so the order of the walk becomes the order in the
    // new array.
    std::size_t k = 0;
    if (type == cm::MLMultiArrayDataType::float16) {
        auto* out = destination->data<std::uint16_t>();
        cm::forEachStorageOffset(source, [&](std::int64_t offset) {
            out[k++] = acc::floatToHalfBits(readAt(source, offset));
        });
    } else {
        // Writes floats, so `type` has to be float16 or float32 by now; the two callers pass
        // nothing else.
        auto* out = destination->data<float>();
        cm::forEachStorageOffset(source, [&](std::int64_t offset) { out[k++] = readAt(source, offset); });
    }
    return destination;
}

}  // namespace

// Upper and lower case are the same, so "GUARD" selects guard. An unset variable and an unknown
// word both mean slack.
KokoroAneArrays::InputAllocation KokoroAneArrays::allocationFor(const char* value) {
    if (value == nullptr) return InputAllocation::slack;
    std::string lowered(value);
    // tolower is defined only for unsigned char values and EOF; a negative char passed directly
    // would be undefined behaviour.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "guard") return InputAllocation::guard;
    if (lowered == "exact") return InputAllocation::exact;
    return InputAllocation::slack;
}

KokoroAneArrays::InputAllocation KokoroAneArrays::currentAllocation() {
    // The environment is read on the first call only; changing the variable later has no effect in
    // this process.
    static const InputAllocation current = allocationFor(std::getenv("AURELON_KOKORO_INPUT_ALLOCATION"));
    return current;
}

// Gives the words that allocationFor understands, so a value turned into text and back stays the
// same.
std::string_view KokoroAneArrays::rawValue(InputAllocation allocation) {
    switch (allocation) {
        case InputAllocation::slack:
            return "slack";
        case InputAllocation::guard:
            return "guard";
        case InputAllocation::exact:
            return "exact";
    }
    return "slack";
}

std::size_t KokoroAneArrays::pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Places the data as close before the guard page as the alignment allows. For 100 bytes and
// 4,096-byte pages: one data page, 8,192 bytes mapped, offset 3,996 rounded down to 3,968, and a
// gap of 28. An overrun that stays inside the gap goes unnoticed; the next byte faults.
KokoroAneArrays::GuardLayout KokoroAneArrays::guardLayout(std::size_t byteCount, std::size_t pageSize) {
    GuardLayout layout;
    // Zero bytes still get one data page. The offset is then the full page, so the data pointer is
    // the start of the guard page and any access through it faults.
    layout.pages = std::max<std::size_t>((byteCount + pageSize - 1) / pageSize, 1);
    layout.mappingBytes = (layout.pages + 1) * pageSize;
    const std::size_t dataRoom = layout.pages * pageSize;
    layout.dataOffset = (dataRoom - byteCount) / kAlignment * kAlignment;
    layout.gap = dataRoom - layout.dataOffset - byteCount;
    return layout;
}

// An empty shape counts as one element, and a dimension of zero makes the result zero. Negative
// dimensions are refused.
std::int64_t KokoroAneArrays::elementCount(std::span<const std::int64_t> shape) {
    std::int64_t count = 1;
    for (const std::int64_t dim : shape) {
        // Tests for overflow by division before multiplying, since signed overflow is undefined.
        // The dim > 0 part also keeps a zero dimension from being the divisor.
        if (dim < 0 || (dim > 0 && count > std::numeric_limits<std::int64_t>::max() / dim))
            throw KokoroAneError::inputProcessingFailed("shape " + shapeText(shape) + " has no element count");
        count *= dim;
    }
    return count;
}

// Slack and exact share zeroedArray, so their large blocks are cached. Guard arrays get a mapping
// of their own each time and are unmapped as soon as they go.
KokoroAneArrays::Array KokoroAneArrays::makeArray(std::span<const std::int64_t> shape, DataType dataType,
                                                  InputAllocation allocation) {
    const std::int64_t count = elementCount(shape);
    const std::size_t element = bytesPerElement(dataType);
    // Room for the slack and a guard page keeps every later size computation in range.
    if (static_cast<std::uint64_t>(count) > (std::numeric_limits<std::size_t>::max() / 2 - kSlackBytes) / element)
        throw KokoroAneError::inputProcessingFailed("shape " + shapeText(shape) + " needs more bytes than memory holds");
    const std::size_t bytes = static_cast<std::size_t>(count) * element;

    switch (allocation) {
        case InputAllocation::slack:
            // The slack is not part of the shape: a read just past the last element finds zeros
            // within the same block.
            return zeroedArray(bytes + kSlackBytes, shape, dataType);
        case InputAllocation::exact:
            return zeroedArray(bytes, shape, dataType);
        case InputAllocation::guard:
            break;
    }
    const std::size_t page = pageSize();
    const GuardLayout layout = guardLayout(bytes, page);
    void* mapping = ::mmap(nullptr, layout.mappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        throw KokoroAneError::inputProcessingFailed("guard-page mmap of " + std::to_string(layout.mappingBytes) +
                                                    " bytes failed");
    auto* base = static_cast<std::byte*>(mapping);
    // No array owns the mapping yet, so a failure has to unmap it here before throwing.
    if (::mprotect(base + layout.pages * page, page, PROT_NONE) != 0) {
        ::munmap(mapping, layout.mappingBytes);
        throw KokoroAneError::inputProcessingFailed("guard-page mprotect failed");
    }
    const std::size_t mappingBytes = layout.mappingBytes;
    const std::size_t dataOffset = layout.dataOffset;
    // The deallocator receives the data pointer, but munmap needs the page-aligned start of the
    // mapping, hence the subtraction. Page size is a multiple of the alignment, so the rounded
    // offset leaves the data aligned.
    return wrap(base + dataOffset, shape, dataType,
                [mappingBytes, dataOffset](void* p) { ::munmap(static_cast<std::byte*>(p) - dataOffset, mappingBytes); });
}

KokoroAneArrays::Array KokoroAneArrays::int32Array(std::span<const std::int64_t> shape,
                                                   std::span<const std::int32_t> values) {
    // Checked before any memory is taken, so a wrong count costs no allocation.
    checkCount(shape, elementCount(shape), values.size());
    auto array = makeArray(shape, DataType::int32, currentAllocation());
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * 4);
    return array;
}

KokoroAneArrays::Array KokoroAneArrays::float16Array(std::span<const std::int64_t> shape,
                                                     std::span<const float> values) {
    checkCount(shape, elementCount(shape), values.size());
    auto array = makeArray(shape, DataType::float16, currentAllocation());
    acc::convertFloatToHalf(values.data(), array->data<std::uint16_t>(), values.size());
    return array;
}

KokoroAneArrays::Array KokoroAneArrays::float32Array(std::span<const std::int64_t> shape,
                                                     std::span<const float> values) {
    checkCount(shape, elementCount(shape), values.size());
    auto array = makeArray(shape, DataType::float32, currentAllocation());
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * 4);
    return array;
}

KokoroAneArrays::Array KokoroAneArrays::float16Array(std::span<const std::int64_t> shape,
                                                     const cm::MLMultiArray& source) {
    // Makes a fresh array even when the source already has this type and layout, so the result has
    // the memory layout of the current allocation mode.
    return copyOf(shape, source, DataType::float16);
}

KokoroAneArrays::Array KokoroAneArrays::float32Array(std::span<const std::int64_t> shape,
                                                     const cm::MLMultiArray& source) {
    return copyOf(shape, source, DataType::float32);
}

// Returns the elements without any padding the strides contain. Contiguous float32 and float16 are
// read in bulk; int32, float64 and strided arrays go one element at a time.
std::vector<float> KokoroAneArrays::readFloats(const cm::MLMultiArray& array) {
    const auto count = static_cast<std::size_t>(array.count());
    std::vector<float> values(count);
    if (count == 0) return values;
    if (isContiguous(array)) {
        if (array.dataType() == DataType::float32) {
            std::memcpy(values.data(), array.dataPointer(), count * 4);
            return values;
        }
        if (array.dataType() == DataType::float16) {
            acc::convertHalfToFloat(array.data<std::uint16_t>(), values.data(), count);
            return values;
        }
    }
    std::size_t k = 0;
    cm::forEachStorageOffset(array, [&](std::int64_t offset) { values[k++] = readAt(array, offset); });
    return values;
}

std::size_t KokoroAneArrays::cachedBytes() {
    return mappedBlocks().held();
}

// Returns the number of bytes unmapped. Live arrays keep their memory, so it can be called while
// arrays are in use.
std::size_t KokoroAneArrays::releaseCachedMemory() {
    return mappedBlocks().drain();
}

// Goes from the last dimension to the first, comparing each stride with the product of the
// dimensions behind it. Shape {2, 3, 4} with strides {12, 4, 1} passes; {16, 8, 1} fails at the 8,
// where 4 is expected.
bool KokoroAneArrays::isContiguous(const cm::MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    for (std::size_t d = shape.size(); d-- > 0;) {
        // The stride of a dimension of size one is never stepped over, so its value does not
        // matter: {1, 3} with strides {64, 1} is contiguous.
        if (shape[d] > 1 && strides[d] != expected) return false;
        expected *= std::max<std::int64_t>(shape[d], 1);
    }
    return true;
}

}  // namespace aurelon
