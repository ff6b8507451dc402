/*
 * Computes the numbers around the decoder without keeping any state. A synthesis first takes the
 * total frame count from featuresLength, then spreads its tokens over those frames with
 * tokensIndex, and finally walks the times of timeSteps, applying anchorEulerUpdate once for each
 * neighbouring pair.
 */
#include "aurelon/tts/vesktts/VeskTtsSolver.h"

#include <cmath>
#include <limits>

#include "aurelon/tts/vesktts/VeskTtsError.h"

namespace aurelon::VeskTtsSolver {

std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount,
                            std::int64_t textTokenCount, double speed) {
    const double perToken = static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount);
    const double generated = std::ceil(perToken * static_cast<double>(textTokenCount) / speed);
    // A tiny speed asks for more frames than an integer holds (converting such a value is undefined):
    // the count saturates, far past any frame limit, rather than wrapping to a negative length.
    const double room = static_cast<double>(std::numeric_limits<std::int64_t>::max() - promptFrames);
    // Negated so that NaN saturates too. With 200 prompt frames room rounds up to 2^63; the
    // largest double below it is 2^63 − 1024, so the sum still fits.
    if (!(generated < room)) return std::numeric_limits<std::int64_t>::max();
    return promptFrames + static_cast<std::int64_t>(generated);
}

std::vector<double> timeSteps(int numSteps, double tShift) {
    std::vector<double> times;
    // Zero steps would divide 0 by 0 below.
    if (numSteps < 1) return {0.0};
    times.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int j = 0; j <= numSteps; ++j) {
        const double u = static_cast<double>(j) / numSteps;
        // With tShift 0.5 and u = 0.25: 0.125 ÷ 0.875 = 1/7.
        times.push_back(tShift * u / ((tShift - 1.0) * u + 1.0));
    }
    return times;
}

std::vector<std::int32_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength) {
    // Integer division: 10 frames for 3 tokens give a = 3, and frame 9 is left for slot 3. No
    // tokens gives 0 and fails below.
    const std::int64_t a = tokensCount > 0 ? featuresLength / tokensCount : 0;
    if (a < 1) throw VeskTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<std::int32_t> layout(static_cast<std::size_t>(featuresLength));
    for (std::int64_t f = 0; f < featuresLength; ++f)
        layout[static_cast<std::size_t>(f)] = static_cast<std::int32_t>(f < tokensCount * a ? f / a : tokensCount);
    return layout;
}

std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur,
                                      double tNext, bool isLast) {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double x1 = x[i] + (1.0 - tCur) * v[i];
        // For x = 1, v = 2, tCur = 0.25, tNext = 0.5: x1 = 2.5, the start is 0.5, the result 1.5.
        out[i] = isLast ? x1 : (1.0 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
    }
    return out;
}

void anchorEulerUpdate(std::span<float> x, std::span<const float> v, float tCur, float tNext, bool isLast) {
    const float keep = 1.0f - tCur, blend = 1.0f - tNext;
    if (isLast) {
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += keep * v[i];
        return;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float x1 = x[i] + keep * v[i];
        // Both ends must be computed from the old x[i] before it is overwritten.
        const float x0 = x[i] - tCur * v[i];
        x[i] = blend * x0 + tNext * x1;
    }
}

}  // namespace aurelon::VeskTtsSolver
