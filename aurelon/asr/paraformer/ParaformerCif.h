#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace aurelon {

// The continuous integrate-and-fire between Paraformer's alpha model and its decoder: encoder frames
// are summed, each weighted by its alpha, until a whole token's worth (weight 1) has been gathered;
// then one acoustic embedding fires, and the part of the frame's weight beyond 1 starts the next one.
// After the last frame a tail weight of 0.45 is added with a zero frame, so a pending weight of at
// least 0.55 still fires. All arithmetic is in 32-bit floats; embeddings are not normalised.
struct ParaformerCif {
    ParaformerCif() = delete;

    struct Result {
        std::vector<std::vector<float>> embeds;
        // The step at which each embedding was completed (T for the tail).
        std::vector<int> fireFrames;
    };

    // `encRows` are the T encoder frames; `alphas` holds at least T weights, alphas[i] belonging to
    // row i. Every row must hold at least as many values as the first (D; 512 with no rows). Fewer
    // alphas than rows, or a shorter row, is ASRError::processingFailed.
    static Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                 std::span<const float> alphas);

    // The same over `rowCount` rows of `width` values stored one after another in `rows`. The first
    // embeddings.size() / width embeddings are written into `embeddings`, one after another, and the
    // rest of `embeddings` is zeroed; later ones are only counted. Returns the number of embeddings
    // fired; their fire frames are appended to `fireFrames` when given.
    static std::size_t integrateAndFire(std::span<const float> rows, std::size_t rowCount, std::size_t width,
                                        std::span<const float> alphas, std::span<float> embeddings,
                                        std::vector<int>* fireFrames = nullptr);
};

}  // namespace aurelon
