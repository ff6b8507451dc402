#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace aurelon {

// Draws the starting noise of the denoising loop and its mask from the predicted durations.
struct Supertonic3LatentSampler {
    // Fills its argument with uniform values in [0, 1). Called with large blocks, so a source pays its
    // cost per block, not per value.
    using UniformSource = std::function<void(std::span<float>)>;

    struct Dims {
        std::int64_t bsz = 0;
        std::int64_t channels = 0;
        std::int64_t length = 0;
        bool operator==(const Dims&) const = default;
    };
    struct Sample {
        std::vector<float> noisyLatent;  // bsz × channels × length, batch, channel, time order
        std::vector<float> latentMask;   // bsz × length
        Dims dims;
    };

    // The system's secure generator: 8 bytes per value, 24 bits kept, scaled by 2^-24; bytes are read in
    // blocks of 64 KiB.
    static UniformSource secureUniforms();

    // Box-Muller normals (cosine branch, log argument floored at 1e-4) for B = durations.size() items of
    // channels = latentDim × chunkCompress and length L = ceil(floor(max duration × rate) / frame),
    // frame = baseChunkSize × chunkCompress; zero past each item's own length. Throws
    // Supertonic3Error::inferenceFailed (stage "duration_predictor") for a duration whose sample count is
    // not finite or negative, a duration beyond an hour, a geometry that is not positive, or one whose
    // noise would hold more than 2^31 values.
    static Sample sampleNoisyLatent(std::span<const float> durations, int sampleRate, int baseChunkSize,
                                    int chunkCompress, int latentDim,
                                    const UniformSource& rng = secureUniforms());

    // B × maxLen values: item i holds 1.0 at its first min(length, maxLen) positions.
    static std::vector<float> mask(std::span<const std::int64_t> lengths, std::int64_t maxLen);

    // floor(duration × sampleRate) as an integer, or throws as above.
    static std::int64_t sampleCount(float duration, int sampleRate, const char* stage);
};

}  // namespace aurelon
