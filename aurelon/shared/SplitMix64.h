#pragma once

#include <cmath>
#include <cstdint>
#include <span>

namespace aurelon {

// The SplitMix64 generator: the state starts as the seed unchanged and each step adds the golden
// gamma, then mixes. Seeded engines use it directly (a seed reproduces their draws) or to spread one
// seed over a larger state (SeededRNG). The derived draws all go through next(), so every draw of a
// synthesis advances the one state in a fixed order.
struct SplitMix64 {
    static constexpr std::uint64_t goldenGamma = 0x9E3779B97F4A7C15ULL;

    std::uint64_t state = 0;

    // The output of the step that leaves the state at `stepped`.
    static std::uint64_t mix(std::uint64_t stepped) {
        std::uint64_t z = stepped;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::uint64_t next() {
        state += goldenGamma;
        return mix(state);
    }

    // Uniform in [0, 1) with 53 random bits: one step.
    static double unitDouble(std::uint64_t output) { return static_cast<double>(output >> 11) * 0x1.0p-53; }
    double nextDouble() { return unitDouble(next()); }

    // The uniform double rounded to single precision: one step. Doubles from 1 − 2^−25 up round to
    // exactly 1.0, which samplers must accept.
    float nextFloat() { return static_cast<float>(nextDouble()); }

    // One standard normal value (Box–Muller) from two step outputs, the first feeding the logarithm
    // (held at 1e-12 or above so the value stays finite), the second the cosine.
    static float gaussian(std::uint64_t first, std::uint64_t second) {
        double u1 = unitDouble(first);
        if (u1 <= 1e-12) u1 = 1e-12;
        const double u2 = unitDouble(second);
        return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
    }

    // One standard normal value: two steps.
    float nextGaussian() {
        const std::uint64_t first = next();
        return gaussian(first, next());
    }

    // What values.size() calls of nextGaussian() give, in order, leaving the same state. A step's
    // output depends only on how many steps precede it, so large fills are shared out over the thread
    // pool in bands, each starting from its own position in the sequence: the same bits, sooner.
    void fillGaussians(std::span<float> values);

    // The Gaussian draws number `skipped` onwards of a generator at `from` (what values.size()
    // nextGaussian() calls give after `skipped` others), without stepping through those before: one
    // band of a shared fill.
    static void gaussiansAt(std::uint64_t from, std::uint64_t skipped, std::span<float> values);
};

}  // namespace aurelon
