#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "aurelon/shared/SplitMix64.h"
#include "platform/accelerate/Parallel.h"

namespace aurelon {
namespace {

constexpr std::uint64_t kZeroSeedReplacement = 0xDEADBEEFCAFEBABEULL;
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr double kTwoPi = 6.283185307179586;

// One SplitMix64 step as a double in [0, 1) with 53 significant bits.
inline double uniform(std::uint64_t& state) {
    SplitMix64 step{state};
    const std::uint64_t z = step.next();
    state = step.state;
    return static_cast<double>(z >> 11) * 0x1p-53;
}

inline float gaussian(std::uint64_t& state) {
    const double u1 = uniform(state);
    const double u2 = uniform(state);
    // A zero uniform is clamped to the smallest normal: radius sqrt(1416.79...), angle 1.398e-307.
    const double radius = std::sqrt(-2.0 * std::log(u1 > 0.0 ? u1 : kSmallestNormal));
    const double angle = kTwoPi * (u2 > 0.0 ? u2 : kSmallestNormal);
    return static_cast<float>(radius * std::cos(angle));
}

}  // namespace

StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed)
    : state(seed == 0 ? kZeroSeedReplacement : seed) {}

float StyleTTS2NoiseSource::nextGaussian() {
    return gaussian(state);
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::int64_t count) {
    if (count < 0)
        throw std::invalid_argument("noise count must not be negative, got " + std::to_string(count));
    std::vector<float> values(static_cast<std::size_t>(count));
    fill(values);
    return values;
}

void StyleTTS2NoiseSource::fill(std::span<float> values) {
    // Value i takes steps 2i + 1 and 2i + 2, so bands of values start from state + 2i gammas without
    // drawing those before them: a long array is spread over the pool and comes out as one thread
    // would draw it.
    constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
    const std::uint64_t start = state;
    const auto count = static_cast<std::int64_t>(values.size());
    platform::accelerate::parallelFor(count, 64, [&](std::int64_t begin, std::int64_t end) {
        // A local copy of the state keeps it in a register over the loop.
        std::uint64_t s = start + 2 * static_cast<std::uint64_t>(begin) * kGamma;
        for (std::int64_t i = begin; i < end; ++i) values[static_cast<std::size_t>(i)] = gaussian(s);
    });
    state = start + 2 * static_cast<std::uint64_t>(count) * kGamma;
}

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax,
                                                             double rho) {
    if (numSteps < 2)
        throw std::invalid_argument("a Karras schedule needs at least 2 steps, got " +
                                    std::to_string(numSteps));
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + t * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace aurelon
