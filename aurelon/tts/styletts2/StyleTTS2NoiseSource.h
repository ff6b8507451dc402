#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace aurelon {

// The seeded standard-normal noise of the StyleTTS2 sampler and of the VeskTts flow solver: one seed
// always gives the same sequence, so a request with a given noise seed feeds its models the same noise.
//
// Each value takes two SplitMix64 steps (53-bit uniforms u1, u2) and is the cosine branch of the
// Box-Muller transform, sqrt(-2 ln u1) cos(2 pi u2), in double precision rounded to float at the end;
// a uniform of 0 is replaced by the smallest positive normal double. Nothing is cached between values,
// so after n values the state is the seed plus 2n golden gammas.
//
// A plain value: copying it copies the generator. One owner draws from it at a time.
struct StyleTTS2NoiseSource {
    std::uint64_t state = 0;

    // A seed of 0 would start SplitMix64 from its weakest state: it is replaced by 0xDEADBEEFCAFEBABE.
    explicit StyleTTS2NoiseSource(std::uint64_t seed);

    float nextGaussian();
    // `count` successive values of nextGaussian(). A negative count is std::invalid_argument; 0 gives
    // nothing and leaves the state alone.
    std::vector<float> nextGaussianArray(std::int64_t count);
    // Writes as many successive values as `values` holds (the same as nextGaussianArray's) in place.
    void fill(std::span<float> values);

    bool operator==(const StyleTTS2NoiseSource&) const = default;
};

// The Karras noise levels of diffusion sampling.
struct StyleTTS2DiffusionSchedule {
    StyleTTS2DiffusionSchedule() = delete;

    // numSteps levels falling from sigmaMax to sigmaMin, evenly spaced in sigma^(1/rho), then a final
    // 0: numSteps + 1 values in double precision. Fewer than 2 steps is std::invalid_argument (the
    // spacing divides by numSteps - 1).
    static std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
};

}  // namespace aurelon
