#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace testing {

// A sine of `frequency` Hz, `amplitude` peak, starting at phase 0.
std::vector<float> makeTone(double frequency, double sampleRate, double seconds, float amplitude = 0.5f);
// Uniform noise in [-amplitude, amplitude], the same for the same seed.
std::vector<float> makeNoise(std::size_t count, std::uint32_t seed, float amplitude = 0.5f);
// a[i] + b[i] over the shorter length.
std::vector<float> mix(std::span<const float> a, std::span<const float> b);

// The amplitude of the `frequency` component (a single-bin DFT in double precision, so a pure
// tone of amplitude A reads close to A over whole periods).
double toneAmplitude(std::span<const float> samples, double frequency, double sampleRate);
// The frequency with the largest component among minHz, minHz + stepHz, ... maxHz.
double dominantFrequency(std::span<const float> samples, double sampleRate, double minHz, double maxHz,
                         double stepHz);

}  // namespace testing
