#pragma once

#include <span>

namespace aurelon {

// In-place filters for synthesised mono audio: a first-order high-pass against rumble, a high-shelf
// cut against sibilance (de-essing) and a first-order low-pass that smooths the top of the spectrum,
// all in single precision. A sample rate or corner frequency that is not a finite positive number
// leaves the samples unchanged.
struct AudioPostProcessor {
    AudioPostProcessor() = delete;

    // The chain the synthesis engines apply: high-pass at 80 Hz, then, when `deEssAmount` (dB) is
    // below 0, a shelf of that gain at 6 kHz, then, with `smoothing`, a low-pass at 10 kHz. One pass
    // over the samples gives exactly what the three filters called one after another give.
    static void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount,
                                       bool smoothing);

    // First-order RC high-pass; the first sample is kept. Fewer than 2 samples stay unchanged.
    static void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
    // Second-order high shelf (slope 1) of `reductionDb` at `cutoffHz`; fewer than 3 samples stay
    // unchanged.
    static void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

    // A second-order filter normalised so that a0 = 1.
    struct ShelfCoefficients {
        float b0, b1, b2, a1, a2;
        bool operator==(const ShelfCoefficients&) const = default;
    };
    // The shelf the post-processing chain de-esses with at this rate and gain (6 kHz corner).
    static ShelfCoefficients deEssShelf(float sampleRate, float deEssAmount);
    // Runs the filter in transposed direct form II from a zero state over every sample in order
    // (y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y); fewer than 3 samples stay unchanged.
    static void applyShelf(std::span<float> samples, const ShelfCoefficients& shelf);
    // First-order RC low-pass; the first sample is kept. Fewer than 2 samples stay unchanged.
    static void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);
};

}  // namespace aurelon
