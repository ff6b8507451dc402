#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The arithmetic of the VeskTts feature timeline and of its flow-matching time schedule.
namespace aurelon::VeskTtsSolver {

// promptFrames + ⌈(promptFrames ÷ promptTokenCount) × textTokenCount ÷ speed⌉ in double precision.
// The caller guarantees promptTokenCount > 0 and speed > 0.
std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount,
                            std::int64_t textTokenCount, double speed);

// numSteps + 1 times t_j = s·u ÷ ((s − 1)·u + 1), u = j ÷ numSteps, s = tShift.
std::vector<double> timeSteps(int numSteps, double tShift);

// The token of every frame: a = F ÷ N frames each, in order, the rest to the pad slot N. Fails with
// VeskTtsError::degenerateDuration when a < 1.
std::vector<std::int32_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength);

// x1 = x + (1 − tCur)·v; the last step gives x1, every other (1 − tNext)·(x − tCur·v) + tNext·x1, which
// is the Euler step x + (tNext − tCur)·v written as a blend of the predicted start and end points.
// x and v have equal lengths.
std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur,
                                      double tNext, bool isLast);
// The same rule in place on single-precision data, all arithmetic in single precision.
void anchorEulerUpdate(std::span<float> x, std::span<const float> v, float tCur, float tNext, bool isLast);

}  // namespace aurelon::VeskTtsSolver
