#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace aurelon {

// The seeded single-precision Gaussian noise of the Cadrel and Molvane latents. Each pair of values
// takes two SplitMix64 steps, turned into 24-bit uniforms in (0, 1], and is the Box-Muller pair
// r cos(theta), r sin(theta) with r = sqrt(-2 ln u1) and theta = 2 pi u2, all in float: the cosine is
// returned first and the sine kept for the next draw.
//
// Unlike StyleTTS2NoiseSource it replaces a seed of 0 by the golden gamma, works in float and uses
// both values of a pair. A plain value: copying it copies the sequence (and a held sine).
struct BoxMullerNoiseSource {
    std::uint64_t state = 0;
    // The sine of the last pair, not yet returned.
    std::optional<float> spare;

    // A seed of 0 becomes 0x9E3779B97F4A7C15.
    explicit BoxMullerNoiseSource(std::uint64_t seed);

    // One SplitMix64 step as ((z >> 40) + 1) × 2^-24: exact, between 2^-24 and 1, never 0.
    float nextUniform();
    float nextGaussian();
    // Fills `values` with what as many nextGaussian() calls return, in order: a held sine first, then
    // whole pairs; for an odd remainder the last pair's sine is not written but held, as a single call
    // would hold it.
    void fill(std::span<float> values);
    // Writes values offset, offset + 1, ... of the sequence that a source at `state` holding no sine
    // would return, without drawing the values before them: value v of a pair p = ⌊v / 2⌋ takes the
    // generator's steps 2p + 1 and 2p + 2 only. Parts of one long sequence can so be filled apart.
    static void fillAt(std::uint64_t state, std::size_t offset, std::span<float> values);

    bool operator==(const BoxMullerNoiseSource&) const = default;
};

}  // namespace aurelon
