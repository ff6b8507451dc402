/*
 * Makes test signals and measures them: tones and seeded noise can be mixed, and a frequency
 * search finds the strongest tone by measuring the amplitude at each step of a range.
 */
#include "testing/audio/Tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace testing {

std::vector<float> makeTone(double frequency, double sampleRate, double seconds, float amplitude) {
    // Rounds because the product can fall just short of a whole number: 0.29 s at 100 Hz comes to
    // 28.999… and must give 29 samples, not 28. seconds must not be negative.
    const auto count = static_cast<std::size_t>(std::llround(seconds * sampleRate));
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    }
    return samples;
}

std::vector<float> makeNoise(std::size_t count, std::uint32_t seed, float amplitude) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(count);
    for (auto& s : samples) s = uniform(random);
    return samples;
}

std::vector<float> mix(std::span<const float> a, std::span<const float> b) {
    // The shorter input sets the length. Sums aren't clipped, so 0.8 and 0.7 give 1.5.
    std::vector<float> out(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

double toneAmplitude(std::span<const float> samples, double frequency, double sampleRate) {
    if (samples.empty()) return 0;
    double re = 0;
    double im = 0;
    const double step = 2 * std::numbers::pi * frequency / sampleRate;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        re += samples[i] * std::cos(step * static_cast<double>(i));
        im -= samples[i] * std::sin(step * static_cast<double>(i));
    }
    // hypot removes the phase, and 2/N scales the sum so that a sine of amplitude 0.5 over whole
    // cycles measures about 0.5.
    return 2 * std::hypot(re, im) / static_cast<double>(samples.size());
}

double dominantFrequency(std::span<const float> samples, double sampleRate, double minHz, double maxHz,
                         double stepHz) {
    double best = minHz;
    // Below any real amplitude, so silent or empty input yields minHz.
    double bestAmplitude = -1;
    // The small margin keeps maxHz in the search despite rounding in the repeated additions.
    // stepHz must be positive.
    for (double f = minHz; f <= maxHz + 1e-9; f += stepHz) {
        const double a = toneAmplitude(samples, f, sampleRate);
        if (a > bestAmplitude) {
            bestAmplitude = a;
            best = f;
        }
    }
    return best;
}

}  // namespace testing
