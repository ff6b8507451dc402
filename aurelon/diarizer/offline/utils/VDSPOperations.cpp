#include "aurelon/diarizer/offline/utils/VDSPOperations.h"

#include <algorithm>
#include <cmath>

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

}  // namespace aurelon
