#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// The arithmetic the StyleTTS2 pipeline does between its model stages: duration logits to whole frame
// counts, the hard token-to-frame alignment, expanding token features to frames, transposing, the
// one-frame shift of the decoder features and the blend of the sampled style with the reference style.
// Matrices are flat row-major float arrays: A × B values with element (a, b) at a·B + b.
//
// Violated preconditions (element counts, negative durations, styles not of 256 values) are
// StyleTTS2Error::invalidTensorShape naming the operation, never a read past an array.
struct StyleTTS2GlueOps {
    StyleTTS2GlueOps() = delete;

    struct Alignment {
        std::vector<float> matrix;  // T × totalFrames
        int totalFrames = 0;
    };
    struct BlendedStyle {
        std::vector<float> ref128;  // acoustic half
        std::vector<float> s128;    // prosodic half
    };

    // Logits [1, T, C] (read through the strides) to T durations: the sum over the C classes of
    // sigmoid(x), in float in ascending class order, rounded half away from zero, at least 1. Another
    // rank is invalidTensorShape("duration_logits", "[1, T, C]", <the shape>); a not-a-number sum is
    // inferenceFailed("duration_logits", ...) naming the token, never a NaN cast to an integer.
    static std::vector<int> roundDurations(const platform::coreml::MLMultiArray& logits);

    // T × F with ones over each token's frames, in order; F = the sum of the durations.
    static Alignment buildAlignmentMatrix(std::span<const int> durations);

    // features (channels × realN) · alignment (realN × totalFrames). With an alignment as
    // buildAlignmentMatrix makes it (each token's ones right after the previous token's, zeros elsewhere)
    // and finite features, each frame takes its token's feature column directly, which is exactly what
    // the product gives, without the product's cost; any other input runs the single-precision product.
    static std::vector<float> matmulAligned(std::span<const float> features, int channels, int realN,
                                            std::span<const float> alignment, int totalFrames);

    // rows × cols to its cols × rows transpose.
    static std::vector<float> transposeLast2D(std::span<const float> matrix, int rows, int cols);

    // Every channel's frames moved one to the right: frame 0 is kept, the last frame dropped.
    static std::vector<float> hifiganShift(std::span<const float> matrix, int channels, int frames);

    // ref128[i] = alpha·sPred[i] + (1 − alpha)·refS[i]; s128[i] = beta·sPred[128 + i] + (1 − beta)·refS[128 +
    // i].
    static BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256,
                                   float alpha, float beta);
};

}  // namespace aurelon
