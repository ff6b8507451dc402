#include "aurelon/diarizer/offline/utils/SilenceAwareFbank.h"

#include <algorithm>

namespace aurelon {

std::vector<bool> SilenceAwareFbank::silentFrames(std::span<const float> audio, std::int64_t frameCount) {
    if (frameCount <= 0) return {};
    std::vector<bool> silent(static_cast<std::size_t>(frameCount));
    const std::size_t count = audio.size();
    const auto shift = static_cast<std::size_t>(frameShift);
    // Frame starts only grow, so the first non-zero sample at or after the last search start stays
    // valid until a frame starts beyond it: every sample is looked at once, and nothing is allocated
    // per sample (a window holds 160,000 of them).
    std::size_t nonZero = 0;
    bool searched = false;
    for (std::int64_t k = 0; k < frameCount; ++k) {
        const auto index = static_cast<std::size_t>(k);
        const std::size_t start = index > count / shift ? count : std::min(count, index * shift);
        const std::size_t end = std::min(count, start + static_cast<std::size_t>(frameLength));
        if (!searched || nonZero < start) {
            nonZero = start;
            // A NaN compares unequal to zero: it counts as signal.
            while (nonZero < count && audio[nonZero] == 0.0f) ++nonZero;
            searched = true;
        }
        silent[index] = !(nonZero < end);
    }
    return silent;
}

}  // namespace aurelon
