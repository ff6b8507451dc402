/*
 * Cuts single frames out of rank-3 model arrays, hands the mel padding over to NemotronMelCache
 * and parses two environment settings. The frame operations share one path: holdsFrame checks the
 * source before an index is computed, then gather copies through the strides and widens float16.
 * An extract form throws on a bad source, allocates an array and calls its fill form, which
 * reports failure as false instead. The settings land in function-local statics, so a change to
 * the environment after the first read has no effect.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualBuffers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelCache.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

bool isFloatArray(const MLMultiArray& array) {
    return array.dataType() == MLMultiArrayDataType::float32 ||
           array.dataType() == MLMultiArrayDataType::float16;
}

// A rank-3 float array with a batch whose frame (dimension `frameDimension`) t exists.
bool holdsFrame(const MLMultiArray& source, std::size_t frameDimension, std::int64_t t) {
    // The rank is tested before the shape is indexed, so a rank-2 array is refused without a look
    // at a third dimension. frameDimension must itself be 0, 1 or 2.
    return isFloatArray(source) && source.rank() == 3 && source.shape()[0] >= 1 && t >= 0 &&
           t < source.shape()[frameDimension];
}

// n elements from `offset` on with `stride`, as floats, into `out`.
void gather(const MLMultiArray& source, std::int64_t offset, std::int64_t stride, std::int64_t n,
            float* out) {
    if (source.dataType() == MLMultiArrayDataType::float16) {
        // Offset and stride count elements, not bytes, so the offset is added after the pointer
        // has its element type.
        const std::uint16_t* in = source.data<std::uint16_t>() + offset;
        for (std::int64_t i = 0; i < n; ++i) out[i] = platform::accelerate::halfBitsToFloat(in[i * stride]);
        return;
    }
    const float* in = source.data<float>() + offset;
    if (stride == 1) {
        // memcpy must not get a null pointer even for zero bytes, hence the test for an empty run.
        if (n > 0) std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i * stride];
}

bool fitsBuffer(const MLMultiArray& into, std::int64_t n) {
    // gather writes plain consecutive floats, so type and contiguity matter, but the shape does
    // not: a [1, 20, 1] buffer takes a 12-element frame.
    return into.dataType() == MLMultiArrayDataType::float32 && into.isContiguous() && into.count() >= n;
}

ASRError unreadable(const char* what, const MLMultiArray& source) {
    return ASRError::processingFailed(std::string(what) + " cannot be read from " + source.description());
}

void requireBands(const MLMultiArray& mel, std::int64_t melFeatures, const char* what) {
    // Only rank-3 arrays are judged, because dimension 1 is the band count in that layout alone.
    if (mel.rank() == 3 && mel.shape()[1] != melFeatures)
        throw ASRError::processingFailed(std::string(what) + " has " + std::to_string(mel.shape()[1]) +
                                         " mel bands, the model " + std::to_string(melFeatures));
}

}  // namespace

NemotronMultilingualBuffers::Array NemotronMultilingualBuffers::prependMelCachePure(
    const MLMultiArray* melCache, const MLMultiArray& chunkMel, std::int64_t totalMelFrames,
    std::int64_t melFeatures, std::int64_t preEncodeCache) {
    requireBands(chunkMel, melFeatures, "The chunk's mel");
    // The callee takes preEncodeCache before totalMelFrames, the reverse of this function's order.
    // Both have the same type, so the compiler would not notice a swap.
    return NemotronMelCache::prependMelCache(chunkMel, melCache, preEncodeCache, totalMelFrames);
}

NemotronMultilingualBuffers::Array NemotronMultilingualBuffers::extractMelCachePure(
    const MLMultiArray& chunkMel, std::int64_t melFeatures, std::int64_t preEncodeCache) {
    requireBands(chunkMel, melFeatures, "The chunk's mel");
    return NemotronMelCache::extractMelCache(chunkMel, preEncodeCache);
}

NemotronMultilingualBuffers::Array NemotronMultilingualBuffers::sliceDecoderOutput(
    const MLMultiArray& output) {
    if (!holdsFrame(output, 2, 0)) throw unreadable("The decoder's first step", output);
    const std::int64_t H = output.shape()[1];
    auto step = MLMultiArray::create({1, H, 1}, MLMultiArrayDataType::float32);
    // Step 0 of channel h lies at h * strides()[1]. In a contiguous [1, 6, 3] output these are
    // elements 0, 3, 6, 9, 12 and 15.
    gather(output, 0, output.strides()[1], H, step->data<float>());
    return step;
}

bool NemotronMultilingualBuffers::fillEncoderStep(MLMultiArray& into, const MLMultiArray& encoded,
                                                  std::int64_t t) {
    // holdsFrame has to come first, since shape()[1] may be read only once the rank is known.
    if (!holdsFrame(encoded, 2, t) || !fitsBuffer(into, encoded.shape()[1])) return false;
    // In a contiguous [1, 12, 14] array, frame 5 starts at element 5 and takes every 14th element
    // up to 159.
    gather(encoded, t * encoded.strides()[2], encoded.strides()[1], encoded.shape()[1], into.data<float>());
    return true;
}

NemotronMultilingualBuffers::Array NemotronMultilingualBuffers::extractEncoderStep(
    const MLMultiArray& encoded, std::int64_t t) {
    if (!holdsFrame(encoded, 2, t)) throw unreadable(("Encoder frame " + std::to_string(t)).c_str(), encoded);
    auto step = MLMultiArray::create({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
    // The result can be ignored: the source was checked above, and the new array holds exactly the
    // floats needed.
    fillEncoderStep(*step, encoded, t);
    return step;
}

bool NemotronMultilingualBuffers::fillEncoderProjStep(MLMultiArray& into, const MLMultiArray& encoderProj,
                                                      std::int64_t t) {
    if (!holdsFrame(encoderProj, 1, t) || !fitsBuffer(into, encoderProj.shape()[2])) return false;
    // Here a frame is a row. In a contiguous [1, 14, 10] array, frame 5 is elements 50 to 59 with
    // stride 1, which gather copies in one block.
    gather(encoderProj, t * encoderProj.strides()[1], encoderProj.strides()[2], encoderProj.shape()[2],
           into.data<float>());
    return true;
}

NemotronMultilingualBuffers::Array NemotronMultilingualBuffers::extractEncoderProjStep(
    const MLMultiArray& encoderProj, std::int64_t t) {
    if (!holdsFrame(encoderProj, 1, t))
        throw unreadable(("Projected encoder frame " + std::to_string(t)).c_str(), encoderProj);
    auto step = MLMultiArray::create({1, 1, encoderProj.shape()[2]}, MLMultiArrayDataType::float32);
    fillEncoderProjStep(*step, encoderProj, t);
    return step;
}

std::optional<float> NemotronMultilingualBuffers::parseCLocaleFloat(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view rest(text);
    if (rest.empty() || std::string_view(" \t\n\v\f\r").find(rest.front()) != std::string_view::npos)
        return std::nullopt;
    // The C library's number syntax without its locale: an optional sign, then a decimal or a
    // hexadecimal ("0x") number, "inf", "infinity" or "nan".
    bool negative = false;
    // std::from_chars accepts a leading minus but no plus, so either sign is taken off here and
    // applied at the end.
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // Without this test "+-0.5" would pass, because from_chars would accept the remaining minus.
    if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
    auto format = std::chars_format::general;
    // from_chars reads hexadecimal digits without their prefix: "0x1p-2" becomes "1p-2", which is
    // 1 * 2^-2 = 0.25. A lone "0" is too short for this branch and stays decimal.
    if (rest.size() > 1 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        format = std::chars_format::hex;
        rest.remove_prefix(2);
        if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
    }
    float value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, format);
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return negative ? -value : value;
}

float NemotronMultilingualBuffers::parseVadRmsThreshold(const char* text) {
    const auto value = parseCLocaleFloat(text);
    // Both bounds are exclusive, and "nan" fails each comparison, so it gives 0 as well.
    return value && *value > 0 && *value < 1 ? *value : 0;
}

std::int64_t NemotronMultilingualBuffers::parseVadHangoverChunks(const char* text) {
    constexpr std::int64_t fallback = 2;
    if (text == nullptr) return fallback;
    std::string_view rest(text);
    const bool negative = !rest.empty() && rest.front() == '-';
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    // A digit must follow the one optional sign, which refuses "+-3" and "+".
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return fallback;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Leftover text as in "3.0" and a value beyond 64 bits both give the fallback.
    if (error != std::errc() || end != rest.data() + rest.size()) return fallback;
    // A negative number is never kept, whatever its size.
    if (negative) return fallback;
    return value > 0 ? value : fallback;
}

float NemotronMultilingualBuffers::vadRmsThreshold() {
    // A static local is initialised once even when several threads arrive together. An unset
    // variable arrives as nullptr, which the parser accepts.
    static const float threshold = parseVadRmsThreshold(std::getenv("AURELON_VAD_RMS_THRESHOLD"));
    return threshold;
}

std::int64_t NemotronMultilingualBuffers::vadHangoverChunks() {
    static const std::int64_t chunks = parseVadHangoverChunks(std::getenv("AURELON_VAD_HANGOVER_CHUNKS"));
    return chunks;
}

}  // namespace aurelon
