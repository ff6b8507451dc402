/*
 * Turns Core ML arrays into plain floats and copies prefill caches into a decode state's buffers.
 * Both jobs rest on an innermost stride of 1, which makes each row one contiguous run that a
 * single copy or conversion can take. Seeding wraps its two inputs in sources that either point
 * straight at the array or hold a compacted copy, then goes through the state's buffers twice,
 * first to check and then to write. Nothing is kept between calls.
 */
#include "aurelon/tts/chatterbox/pipeline/ChatterboxMLSupport.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLState;

// Strides count elements, not bytes. An array without strides is refused along with one whose last
// stride is not 1.
void checkInnermostStride(const MLMultiArray& array) {
    const auto& strides = array.strides();
    if (strides.empty() || strides.back() != 1)
        throw ChatterboxError::processingFailed("innermost stride " + ModelOutputs::shapeText(strides) +
                                                " unsupported");
}

bool isFloatType(MLMultiArrayDataType type) {
    return type == MLMultiArrayDataType::float16 || type == MLMultiArrayDataType::float32;
}

[[noreturn]] void unexpectedType(MLMultiArrayDataType type) {
    throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                            std::to_string(static_cast<std::int32_t>(type)));
}

// One prefill output as seeding reads it: contiguous storage is converted straight from the array,
// anything else through a compacted copy.
struct CacheSource {
    // Points into the array's storage or into `compacted`, so the array must outlive this object,
    // and a copy of the object would still point at the first one's vector.
    const void* values = nullptr;
    // Tells toHalf how to read `values`. It stays false for a compacted copy, even of a
    // half-precision array, because floatBuffer has already widened it.
    bool half = false;
    std::int64_t count = 0;
    std::vector<float> compacted;

    CacheSource(const MLMultiArray& array) {
        checkInnermostStride(array);
        // Checked on construction, so a wrong type fails even when no layer is going to be read.
        if (!isFloatType(array.dataType())) unexpectedType(array.dataType());
        count = array.count();
        if (array.isContiguous()) {
            values = array.dataPointer();
            half = array.dataType() == MLMultiArrayDataType::float16;
        } else {
            compacted = ChatterboxMLSupport::floatBuffer(array);
            values = compacted.data();
        }
    }

    // `count` values from `offset` into half-precision `out`.
    void toHalf(std::int64_t offset, std::int64_t n, std::uint16_t* out) const {
        // Half-precision input is copied bit for bit, without a trip through float. The offset is
        // in elements, as the pointer is cast before it is added.
        if (half)
            std::memcpy(out, static_cast<const std::uint16_t*>(values) + offset,
                        static_cast<std::size_t>(n) * 2);
        else
            platform::accelerate::convertFloatToHalf(static_cast<const float*>(values) + offset, out,
                                                     static_cast<std::size_t>(n));
    }
};

std::string bufferName(const char* half, std::int64_t layer) {
    return std::string(half) + std::to_string(layer);
}

}  // namespace

// Contiguous arrays take one run over everything; others are copied a row at a time, with the
// outer indices turned into a storage offset for each row.
std::vector<float> ChatterboxMLSupport::floatBuffer(const MLMultiArray& array) {
    checkInnermostStride(array);
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::int64_t count = array.count();
    const std::int64_t inner = shape.empty() ? 1 : shape.back();
    std::vector<float> out(static_cast<std::size_t>(count));
    const MLMultiArrayDataType type = array.dataType();
    // Stands before the empty return, so an empty array of another type still throws.
    if (!isFloatType(type)) unexpectedType(type);
    if (count == 0) return out;

    const bool half = type == MLMultiArrayDataType::float16;
    // `storageOffset` counts elements in the array with its padding, `position` counts them in the
    // packed result; the two drift apart as padding is skipped.
    const auto copyRun = [&](std::int64_t storageOffset, std::int64_t position, std::int64_t n) {
        if (half)
            platform::accelerate::convertHalfToFloat(
                static_cast<const std::uint16_t*>(array.dataPointer()) + storageOffset, out.data() + position,
                static_cast<std::size_t>(n));
        else
            std::memcpy(out.data() + position, static_cast<const float*>(array.dataPointer()) + storageOffset,
                        static_cast<std::size_t>(n) * sizeof(float));
    };
    if (array.isContiguous()) {
        copyRun(0, 0, count);
        return out;
    }
    const std::int64_t rows = count / std::max<std::int64_t>(inner, 1);
    const std::size_t outer = shape.empty() ? 0 : shape.size() - 1;
    // Works as an odometer over all dimensions but the last. Shape [2, 2, 2] with strides [12, 4,
    // 1] gives four rows, at storage offsets 0, 4, 12 and 16, written to positions 0, 2, 4 and 6.
    std::vector<std::int64_t> index(outer, 0);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < outer; ++d) offset += index[d] * strides[d];
        copyRun(offset, r * inner, inner);
        // The last outer dimension varies fastest.
        for (std::size_t d = outer; d-- > 0;) {
            // Without a carry the remaining outer indices stand; a dimension that reaches its size
            // goes back to 0 and the next one out advances.
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
    return out;
}

void ChatterboxMLSupport::seedState(MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV,
                                    std::int64_t layerCount, std::int64_t layerElements) {
    // Both sources are built first, so stride and type errors, and the work of compacting, come
    // before the state is touched.
    const CacheSource keys(kvK);
    const CacheSource values(kvV);
    std::int64_t needed = 0;
    // Once this product fits, the offsets `layer * layerElements` used below fit too, since they
    // are never larger.
    if (layerCount < 0 || layerElements < 0 || __builtin_mul_overflow(layerCount, layerElements, &needed))
        throw ChatterboxError::processingFailed("invalid cache layout of " + std::to_string(layerCount) +
                                                " layers of " + std::to_string(layerElements) + " values");
    // Only a lower bound: values past `needed` are accepted and ignored.
    for (const auto& [source, name] : {std::pair{&keys, "kv_k"}, std::pair{&values, "kv_v"}})
        if (source->count < needed)
            throw ChatterboxError::processingFailed(std::string(name) + " holds " +
                                                    std::to_string(source->count) + " values, fewer than " +
                                                    std::to_string(needed));

    // Every buffer is checked before the first is written, so a failure leaves the state as it was.
    const auto withBuffer = [&](const std::string& name, const auto& body) {
        // Separates a failed lookup from a failure inside `body`. If the call throws before the
        // body runs, the buffer is reported missing; later exceptions pass through unchanged.
        bool found = false;
        try {
            state.withMultiArray(name, [&](MLMultiArray& buffer) {
                found = true;
                body(buffer);
            });
        } catch (const ChatterboxError&) {
            throw;
        } catch (const std::exception&) {
            if (!found) throw ChatterboxError::processingFailed("state buffer " + name + " missing");
            throw;
        }
    };
    for (std::int64_t layer = 0; layer < layerCount; ++layer)
        for (const char* half : {"kv_k_", "kv_v_"}) {
            const std::string name = bufferName(half, layer);
            withBuffer(name, [&](MLMultiArray& buffer) {
                // A larger buffer passes, and only its first `layerElements` values are written.
                // Contiguity is required because the write below is one run from the data pointer.
                if (buffer.dataType() != MLMultiArrayDataType::float16 || !buffer.isContiguous() ||
                    buffer.count() < layerElements)
                    throw ChatterboxError::processingFailed(
                        "state buffer " + name + " is " + buffer.description() + ", not " +
                        std::to_string(layerElements) + " half-precision values");
            });
        }

    for (std::int64_t layer = 0; layer < layerCount; ++layer)
        for (const auto& [from, half] : {std::pair{&keys, "kv_k_"}, std::pair{&values, "kv_v_"}})
            // A lambda takes no structured binding before clang 16.
            withBuffer(bufferName(half, layer), [&, source = from](MLMultiArray& buffer) {
                if (buffer.dataPointer() == nullptr) return;
                // With 6 elements a layer, layer 1 reads source values 6 to 11 and writes them
                // from the start of its own buffer.
                source->toHalf(layer * layerElements, layerElements,
                               static_cast<std::uint16_t*>(buffer.dataPointer()));
            });
}

}  // namespace aurelon
