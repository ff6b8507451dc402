/*
 * Builds the encoder's mel input for one chunk and cuts out the frames the next chunk needs. A
 * caller passes what extractMelCache returns for one chunk to prependMelCache as the cache of the
 * next; nothing is kept between calls. Both check their sources with requireMel before reading a
 * shape index or a value, then move the data with copyColumns, which trusts its callers for column
 * ranges and matching band counts.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelCache.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// The rank is tested before shape[0] is read, so a scalar or flat array is refused without
// indexing past its shape. A first dimension above 1 passes, but copyColumns reads only the first
// entry.
void requireMel(const MLMultiArray& array, const char* what) {
    const auto& shape = array.shape();
    const bool floats = array.dataType() == MLMultiArrayDataType::float32 ||
                        array.dataType() == MLMultiArrayDataType::float16;
    if (!floats || shape.size() != 3 || shape[0] < 1)
        throw ASRError::processingFailed(std::string(what) + " is not a float array [1, bands, frames]");
}

// Copies `frames` columns of every band from `source` (from column `from`) into the contiguous
// [1, bands, columns] array `into` (from column `to`).
void copyColumns(const MLMultiArray& source, std::int64_t from, MLMultiArray& into, std::int64_t to,
                 std::int64_t frames) {
    const std::int64_t bands = source.shape()[1];
    const std::int64_t columns = into.shape()[2];
    const std::int64_t bandStride = source.strides()[1];
    const std::int64_t frameStride = source.strides()[2];
    float* out = into.data<float>();
    if (source.dataType() == MLMultiArrayDataType::float16) {
        // Half-precision features (a model's own output) are widened.
        const std::uint16_t* in = source.data<std::uint16_t>();
        for (std::int64_t b = 0; b < bands; ++b) {
            // Strides count elements, not bytes. With a band stride of 456 and a frame stride of
            // 2, band 1 from column 216 starts at 456 + 432 = 888.
            const std::uint16_t* row = in + b * bandStride + from * frameStride;
            float* target = out + b * columns + to;
            for (std::int64_t j = 0; j < frames; ++j)
                target[j] = platform::accelerate::halfBitsToFloat(row[j * frameStride]);
        }
        return;
    }
    const float* in = source.data<float>();
    for (std::int64_t b = 0; b < bands; ++b) {
        const float* row = in + b * bandStride + from * frameStride;
        float* target = out + b * columns + to;
        // Only adjacent frames can be copied as a block; with a wider stride that would pick up
        // padding.
        if (frameStride == 1) {
            std::copy_n(row, frames, target);
        } else {
            for (std::int64_t j = 0; j < frames; ++j) target[j] = row[j * frameStride];
        }
    }
}

}  // namespace

NemotronMelCache::Array NemotronMelCache::prependMelCache(const MLMultiArray& chunkMel,
                                                          const MLMultiArray* melCache,
                                                          std::int64_t preEncodeCache,
                                                          std::int64_t totalMelFrames) {
    // Keeps the room left for the chunk, totalMelFrames - preEncodeCache, from going negative
    // below.
    if (preEncodeCache < 0 || totalMelFrames < preEncodeCache)
        throw std::invalid_argument("the mel cache must fit in the encoder input");
    requireMel(chunkMel, "The chunk's mel");
    const std::int64_t bands = chunkMel.shape()[1];
    auto input = MLMultiArray::create({1, bands, totalMelFrames}, MLMultiArrayDataType::float32);
    if (melCache) {
        requireMel(*melCache, "The mel cache");
        // copyColumns loops over the source's bands, so a cache with more bands than the input
        // would write past its end.
        if (melCache->shape()[1] != bands)
            throw ASRError::processingFailed("The mel cache has " + std::to_string(melCache->shape()[1]) +
                                             " bands, the chunk " + std::to_string(bands));
        // The cache goes in first: if it is longer than preEncodeCache, the chunk then overwrites
        // the surplus columns it reaches.
        copyColumns(*melCache, 0, *input, 0, std::min(melCache->shape()[2], totalMelFrames));
    }
    // For 233 columns, a cache of 9 and 225 chunk frames this is min(224, 225) = 224, so the last
    // frame is left out.
    const std::int64_t frames = std::min(totalMelFrames - preEncodeCache, chunkMel.shape()[2]);
    copyColumns(chunkMel, 0, *input, preEncodeCache, frames);
    return input;
}

NemotronMelCache::Array NemotronMelCache::extractMelCache(const MLMultiArray& chunkMel,
                                                          std::int64_t preEncodeCache) {
    if (preEncodeCache < 0)
        throw std::invalid_argument("the mel cache cannot hold a negative number of frames");
    requireMel(chunkMel, "The chunk's mel");
    const std::int64_t frames = chunkMel.shape()[2];
    const std::int64_t kept = std::min(frames, preEncodeCache);
    auto cache = MLMultiArray::create({1, chunkMel.shape()[1], kept}, MLMultiArrayDataType::float32);
    // Starts at the first kept frame: 225 - 9 = 216. With nothing to keep, the copy loops write
    // nothing.
    copyColumns(chunkMel, frames - kept, *cache, 0, kept);
    return cache;
}

}  // namespace aurelon
