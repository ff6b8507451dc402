#pragma once

#include <cstdint>
#include <memory>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// The mel columns a cache-aware Nemotron encoder is given for one chunk: the last `preEncodeCache`
// mel frames of the previous chunk, then the chunk's own frames. Shared by the English and the
// multilingual recognisers; pure functions of their arguments.
//
// With 2240 ms chunks (224 mel frames, cache 9, encoder input of 233 frames) the chunk's mel has 225
// frames: the input holds the previous chunk's frames 216 to 224 in columns 0 to 8 and this chunk's
// frames 0 to 223 in columns 9 to 232; the new cache is this chunk's frames 216 to 224, so frame 224
// reaches the encoder only as context of the next chunk.
//
// Sources are read through their strides (arrays a model returns may be padded); the arrays made
// here are new, contiguous float32 arrays (float16 sources are widened). A source that is not a float
// array [B >= 1, bands, F] (or a cache whose band count differs from the chunk's) is
// ASRError::processingFailed.
struct NemotronMelCache {
    NemotronMelCache() = delete;
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // The encoder's "mel" input [1, bands, totalMelFrames]: zeros, then the cache's k frames in columns
    // 0 ... k - 1 (no cache: none), then the chunk's frames from column `preEncodeCache` on, as many as
    // fit. Columns not written stay zero: the cache area after a reset, and the tail after a short
    // chunk. Requires 0 <= preEncodeCache <= totalMelFrames (std::invalid_argument otherwise).
    static Array prependMelCache(const platform::coreml::MLMultiArray& chunkMel,
                                 const platform::coreml::MLMultiArray* melCache, std::int64_t preEncodeCache,
                                 std::int64_t totalMelFrames);
    // The chunk's last min(F, preEncodeCache) frames, [1, bands, that many].
    static Array extractMelCache(const platform::coreml::MLMultiArray& chunkMel, std::int64_t preEncodeCache);
};

}  // namespace aurelon
