/*
 * Filters a buffer in place through small recursive filters, each a struct holding its
 * coefficients and the state carried from one sample to the next. Each filtering call builds fresh
 * filters, so a signal split over two calls is treated as two separate signals. The first-order
 * filters need start() with the first sample before step() sees the second; the shelf starts from
 * zero state instead. The combined pass and the separate calls run the same step code in the same
 * order, which keeps their results equal.
 */
#include "aurelon/tts/shared/AudioPostProcessor.h"

#include <cmath>

namespace aurelon {
namespace {

constexpr float twoPi = 6.283185f;
constexpr float rumbleCutoffHz = 80;
// 2π · 6000 Hz, the shelf's angular frequency before division by the rate.
constexpr float deEssAngularFrequency = 37699.11f;
constexpr float smoothingCutoffHz = 10000;

// The comparison alone would let infinity through; isfinite rejects it along with NaN. Zero must
// fail because callers divide by the value.
bool isUsable(float value) {
    return std::isfinite(value) && value > 0;
}

// y[i] = a · (y[i-1] + x[i] − x[i-1]), starting from y = 0 with the first sample kept as it is.
struct HighPass {
    float a;
    float previousInput = 0;
    float previousOutput = 0;

    HighPass(float sampleRate, float cutoffHz) {
        // At 80 Hz and 24000 Hz, rc is about 0.0019894 and dt about 0.0000417, so a is about
        // 0.97949.
        const float rc = 1 / (cutoffHz * twoPi);
        const float dt = 1 / sampleRate;
        a = rc / (rc + dt);
    }
    // previousOutput stays 0, so a constant input drops to 0 from the second sample on.
    void start(float first) { previousInput = first; }
    float step(float x) {
        const float y = a * (previousOutput + x - previousInput);
        previousInput = x;
        previousOutput = y;
        return y;
    }
};

using ShelfCoefficients = AudioPostProcessor::ShelfCoefficients;

ShelfCoefficients shelfCoefficients(float w0, float gainDb) {
    const float A = std::pow(10.0f, gainDb / 40);
    const float sinW = std::sin(w0);
    const float cosW = std::cos(w0);
    // Changing 1.414 to a more exact square root of 2 would shift the coefficients that the tests
    // pin to one unit in the last place.
    const float alpha = sinW / 1.414f;
    const float k = 2 * std::sqrt(A) * alpha;
    const float a0 = (A + 1) - (A - 1) * cosW + k;
    return {A * ((A + 1) + (A - 1) * cosW + k) / a0, -2 * A * ((A - 1) + (A + 1) * cosW) / a0,
            A * ((A + 1) + (A - 1) * cosW - k) / a0, 2 * ((A - 1) - (A + 1) * cosW) / a0,
            ((A + 1) - (A - 1) * cosW - k) / a0};
}

// The high shelf in transposed direct form II; every sample, the first included, is filtered.
struct Shelf {
    float b0, b1, b2, a1, a2;
    float z1 = 0;
    float z2 = 0;

    explicit Shelf(const ShelfCoefficients& c) : b0(c.b0), b1(c.b1), b2(c.b2), a1(c.a1), a2(c.a2) {}
    Shelf(float w0, float gainDb) : Shelf(shelfCoefficients(w0, gainDb)) {}
    float step(float x) {
        const float y = b0 * x + z1;
        // z1 needs the z2 of the previous sample, so it has to be updated before z2.
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// y[i] = (1 − alpha) · y[i-1] + alpha · x[i], starting from the first sample, which is kept.
struct LowPass {
    float alpha;
    float keep;
    float y = 0;

    LowPass(float sampleRate, float cutoffHz) {
        const float rc = 1 / (cutoffHz * twoPi);
        const float dt = 1 / sampleRate;
        // At 10000 Hz and 24000 Hz, dt is about 0.0000417 and rc about 0.0000159, so alpha is
        // about 0.7236.
        alpha = dt / (dt + rc);
        keep = 1 - alpha;
    }
    void start(float first) { y = first; }
    float step(float x) {
        y = keep * y + alpha * x;
        return y;
    }
};

// The whole chain in one pass: each stage reads the previous stage's output of the same sample, so
// the values equal those of the stages run one after another, while the three recursions overlap.
template <bool withShelf, bool withLowPass>
void runChain(std::span<float> x, HighPass highPass, Shelf shelf, LowPass lowPass) {
    // The span must not be empty. The high-pass keeps the first sample, but the shelf already
    // filters it, so the low-pass is primed with the shelf's output and not with the raw sample.
    float v = x[0];
    highPass.start(v);
    if constexpr (withShelf) v = shelf.step(v);
    if constexpr (withLowPass) lowPass.start(v);
    x[0] = v;
    for (std::size_t i = 1; i < x.size(); ++i) {
        v = highPass.step(x[i]);
        if constexpr (withShelf) v = shelf.step(v);
        if constexpr (withLowPass) v = lowPass.step(v);
        x[i] = v;
    }
}

}  // namespace

void AudioPostProcessor::applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount,
                                                bool smoothing) {
    // Every stage leaves fewer than two samples as they are.
    if (samples.size() < 2 || !isUsable(sampleRate)) return;
    // A NaN or positive amount compares false and skips the shelf. Two samples also skip it, as in
    // deEss, while the other stages still run.
    const bool withShelf = deEssAmount < 0 && samples.size() >= 3;
    const HighPass highPass(sampleRate, rumbleCutoffHz);
    const Shelf shelf(deEssAngularFrequency / sampleRate, withShelf ? deEssAmount : 0);
    const LowPass lowPass(sampleRate, smoothingCutoffHz);
    // Choosing the instantiation here keeps the two flags out of the per-sample loop.
    if (withShelf) {
        if (smoothing)
            runChain<true, true>(samples, highPass, shelf, lowPass);
        else
            runChain<true, false>(samples, highPass, shelf, lowPass);
    } else {
        if (smoothing)
            runChain<false, true>(samples, highPass, shelf, lowPass);
        else
            runChain<false, false>(samples, highPass, shelf, lowPass);
    }
}

void AudioPostProcessor::removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2 || !isUsable(sampleRate) || !isUsable(cutoffHz)) return;
    HighPass filter(sampleRate, cutoffHz);
    filter.start(samples[0]);
    for (std::size_t i = 1; i < samples.size(); ++i) samples[i] = filter.step(samples[i]);
}

void AudioPostProcessor::deEss(std::span<float> samples, float sampleRate, float cutoffHz,
                               float reductionDb) {
    if (samples.size() < 3 || !isUsable(sampleRate) || !isUsable(cutoffHz)) return;
    // At 6000 Hz and 24000 Hz, w0 is about 1.5708. The gain is used with its sign, so a positive
    // reductionDb boosts the highs.
    Shelf filter(cutoffHz * twoPi / sampleRate, reductionDb);
    for (float& sample : samples) sample = filter.step(sample);
}

AudioPostProcessor::ShelfCoefficients AudioPostProcessor::deEssShelf(float sampleRate, float deEssAmount) {
    return shelfCoefficients(deEssAngularFrequency / sampleRate, deEssAmount);
}

// The coefficients are used as given, and each call starts from rest.
void AudioPostProcessor::applyShelf(std::span<float> samples, const ShelfCoefficients& shelf) {
    if (samples.size() < 3) return;
    Shelf filter(shelf);
    for (float& sample : samples) sample = filter.step(sample);
}

void AudioPostProcessor::smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2 || !isUsable(sampleRate) || !isUsable(cutoffHz)) return;
    LowPass filter(sampleRate, cutoffHz);
    filter.start(samples[0]);
    for (std::size_t i = 1; i < samples.size(); ++i) samples[i] = filter.step(samples[i]);
}

}  // namespace aurelon
