#pragma once

#include <cmath>
#include <cstdint>

namespace aurelon {

// The SplitMix64 generator: the state starts as the seed unchanged and each step adds the golden
// gamma, then mixes. Seeded engines use it directly (a seed reproduces their draws) or to spread one
// seed over a larger state (SeededRNG). The derived draws all go through next(), so every draw of a
// synthesis advances the one state in a fixed order.
struct SplitMix64 {
    std::uint64_t state = 0;

    std::uint64_t next() {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1) with 53 random bits: one step.
    double nextDouble() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // The uniform double rounded to single precision: one step. Doubles from 1 − 2^−25 up round to
    // exactly 1.0, which samplers must accept.
    float nextFloat() { return static_cast<float>(nextDouble()); }

    // One standard normal value (Box–Muller): two steps, the first feeding the logarithm (held at
    // 1e-12 or above so the value stays finite), the second the cosine.
    float nextGaussian() {
        double u1 = nextDouble();
        if (u1 <= 1e-12) u1 = 1e-12;
        const double u2 = nextDouble();
        return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
    }
};

}  // namespace aurelon
