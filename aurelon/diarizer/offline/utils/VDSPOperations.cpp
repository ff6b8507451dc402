#include "aurelon/diarizer/offline/utils/VDSPOperations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/accelerate/VectorOps.h"

namespace aurelon {

std::vector<float> VDSPOperations::l2Normalize(std::span<const float> values) {
    std::vector<float> out(values.begin(), values.end());
    if (out.empty()) return out;
    const float norm = std::sqrt(platform::accelerate::dotpr(values.data(), values.data(), values.size()));
    // The floor keeps a zero vector at zero instead of dividing by zero.
    const float scale = 1.0f / std::max(norm, 1e-12f);
    platform::accelerate::vsmul(out.data(), scale, out.data(), out.size());
    return out;
}

float VDSPOperations::logSumExp(std::span<const float> values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    float largest = values[0];
    for (const float v : values)
        if (v > largest) largest = v;
    // x - m would be inf - inf = NaN here; the limit is the largest value itself.
    if (std::isinf(largest)) return largest;
    // Blocks on the stack: the segmentation calls this once per frame, so it must not allocate.
    constexpr std::size_t kBlock = 64;
    float shifted[kBlock];
    float sum = 0.0f;
    for (std::size_t start = 0; start < values.size(); start += kBlock) {
        const std::size_t count = std::min(kBlock, values.size() - start);
        platform::accelerate::vsadd(values.data() + start, -largest, shifted, count);
        platform::accelerate::vexp(shifted, shifted, count);
        sum += platform::accelerate::sve(shifted, count);
    }
    return largest + std::log(sum);
}

}  // namespace aurelon
