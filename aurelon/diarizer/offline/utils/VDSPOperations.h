#pragma once

#include <span>
#include <vector>

namespace aurelon {

// Whole-array helpers over 32-bit floats for the diarizers.
struct VDSPOperations {
    VDSPOperations() = delete;

    // The vector scaled by 1 / max(its Euclidean norm, 1e-12), in single precision. An empty vector
    // comes back empty and a zero vector as zeros.
    static std::vector<float> l2Normalize(std::span<const float> values);

    // ln(sum of exp(x)) computed as m + ln(sum of exp(x - m)), m the largest value, so large values
    // do not overflow; exponentials and sum in single precision. Empty gives -infinity; an infinite
    // largest value is the answer itself (all -inf gives -inf, any +inf gives +inf); a NaN at the
    // front gives NaN.
    static float logSumExp(std::span<const float> values);
};

}  // namespace aurelon
