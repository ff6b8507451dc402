#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// Every multi-array the Kokoro engine feeds to a model is made here, in memory the engine allocates
// itself: row-major, 64-byte aligned, zero-filled, with a trailing region chosen once per process by
// AURELON_KOKORO_INPUT_ALLOCATION ("slack", "guard" or "exact"). Guard mode puts a page without
// access rights right behind the data, so a model that reads past an input faults at once.
//
//   auto ids = KokoroAneArrays::int32Array({1, T}, tokenIds);
//   auto d16 = KokoroAneArrays::float16Array(output->shape(), *output);
//   std::vector<float> samples = KokoroAneArrays::readFloats(*audio);
struct KokoroAneArrays {
    KokoroAneArrays() = delete;

    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using DataType = platform::coreml::MLMultiArrayDataType;

    enum class InputAllocation { slack, guard, exact };

    // Bytes of zeroed slack behind the data in slack mode.
    static constexpr std::size_t kSlackBytes = 16384;
    static constexpr std::size_t kAlignment = 64;
    // Slack and exact arrays of at least this many bytes (data and slack) live in blocks mapped from
    // the system, which are kept when their array goes and reused by later arrays they fit (up to
    // 32 MB of them), so that speaking chunk after chunk neither grows the heap nor faults in fresh
    // pages for every chunk.
    static constexpr std::size_t kMappedBytes = 256 * 1024;

    // The process-wide mode: read from the environment on first use, never again.
    static InputAllocation currentAllocation();
    // The mode a value of the variable selects (nullptr: unset). Lower-cased, not trimmed; anything
    // unknown is slack.
    static InputAllocation allocationFor(const char* value);
    static std::string_view rawValue(InputAllocation allocation);

    // Where guard mode puts `byteCount` bytes with pages of `pageSize` bytes: `pages` data pages and
    // one protected page behind them; the data starts `dataOffset` bytes into the mapping and ends
    // `gap` bytes before the protected page.
    struct GuardLayout {
        std::size_t pages = 0;
        std::size_t mappingBytes = 0;
        std::size_t dataOffset = 0;
        std::size_t gap = 0;
        bool operator==(const GuardLayout&) const = default;
    };
    static GuardLayout guardLayout(std::size_t byteCount, std::size_t pageSize);
    static std::size_t pageSize();

    // An engine-allocated, zeroed array of `shape` (an empty shape holds one element). Throws
    // KokoroAneError::inputProcessingFailed when the mapping of guard mode fails or the byte count
    // overflows.
    static Array makeArray(std::span<const std::int64_t> shape, DataType dataType, InputAllocation allocation);

    // Arrays of the current mode holding `values`; the shape's element count must equal their
    // number (else inputProcessingFailed naming both).
    static Array int32Array(std::span<const std::int64_t> shape, std::span<const std::int32_t> values);
    static Array float16Array(std::span<const std::int64_t> shape, std::span<const float> values);
    static Array float32Array(std::span<const std::int64_t> shape, std::span<const float> values);
    // Fresh float16 / float32 copies of a model output (of any layout and float type), shaped `shape`.
    static Array float16Array(std::span<const std::int64_t> shape, const platform::coreml::MLMultiArray& source);
    static Array float32Array(std::span<const std::int64_t> shape, const platform::coreml::MLMultiArray& source);

    // The values in linear (row-major, logical) order as 32-bit floats.
    static std::vector<float> readFloats(const platform::coreml::MLMultiArray& array);

    // Bytes of released blocks kept for reuse, and handing them back to the system (returns the bytes
    // released). For a caller done speaking for now, such as a clean-up releasing the models.
    static std::size_t cachedBytes();
    static std::size_t releaseCachedMemory();

    // Whether the strides are the row-major ones; dimensions of size 0 or 1 may carry any stride.
    static bool isContiguous(const platform::coreml::MLMultiArray& array);

    // The element count of `shape` (1 for an empty shape); inputProcessingFailed on overflow.
    static std::int64_t elementCount(std::span<const std::int64_t> shape);
};

}  // namespace aurelon
