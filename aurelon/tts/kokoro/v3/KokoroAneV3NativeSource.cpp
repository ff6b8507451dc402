#include "aurelon/tts/kokoro/v3/KokoroAneV3NativeSource.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/VectorFunctions.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace acc = platform::accelerate;

namespace {

constexpr float kSampleRate = 24000;
constexpr std::size_t kBasisValues = KokoroAneV3NativeSource::kBins * KokoroAneV3NativeSource::kWindow;
// F0 values whose samples are synthesised together, and spectrum steps analysed together.
constexpr std::size_t kBlockValues = 16;
constexpr std::size_t kBlockSteps = 2048;

KokoroAneV3Error invalidParameters() {
    return KokoroAneV3Error::invalidInput("Invalid native source parameters");
}

// A JSON number as a float; a number beyond the float range counts as not finite.
float finiteFloat(double value) {
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max())
        throw invalidParameters();
    return static_cast<float>(value);
}

std::vector<float> floats(const nlohmann::json& object, const char* key) {
    std::vector<float> values;
    for (const double value : object.at(key).get<std::vector<double>>()) values.push_back(finiteFloat(value));
    return values;
}

KokoroAneV3NativeSource::Parameters decode(const std::filesystem::path& url) {
    const nlohmann::json json =
        platform::foundation::parseBoundedJsonOrThrow(platform::foundation::readFile(url));
    KokoroAneV3NativeSource::Parameters parameters;
    parameters.linearWeights = floats(json, "linear_weights");
    parameters.linearBias = finiteFloat(json.at("linear_bias").get<double>());
    parameters.realBasis = floats(json, "real_basis");
    parameters.imagBasis = floats(json, "imag_basis");
    return parameters;
}

bool allFinite(const std::vector<float>& values) {
    return acc::allFinite(values.data(), values.size());
}

}  // namespace

KokoroAneV3NativeSource::KokoroAneV3NativeSource(const std::filesystem::path& parametersURL)
    : KokoroAneV3NativeSource(decode(parametersURL)) {}

KokoroAneV3NativeSource::KokoroAneV3NativeSource(Parameters parameters) : parameters_(std::move(parameters)) {
    const Parameters& p = parameters_;
    if (p.linearWeights.size() != kHarmonics || p.realBasis.size() != kBasisValues ||
        p.imagBasis.size() != kBasisValues || !allFinite(p.linearWeights) || !allFinite(p.realBasis) ||
        !allFinite(p.imagBasis) || !std::isfinite(p.linearBias))
        throw invalidParameters();
}

std::vector<float> KokoroAneV3NativeSource::waveform(std::span<const float> f0) const {
    std::vector<float> out;
    waveform(f0, out);
    return out;
}

void KokoroAneV3NativeSource::harmonics(std::span<const float> f0, Buffers& buffers) const {
    waveform(f0, buffers.waveform);
    spectrum(buffers.waveform, buffers);
}

void KokoroAneV3NativeSource::waveform(std::span<const float> f0, std::vector<float>& out) const {
    const std::size_t count = f0.size();
    if (count < 1 || count > kMaxF0Values || !acc::allFinite(f0.data(), count))
        throw KokoroAneV3Error::invalidInput("Expected 1...4000 finite F0 frames");
    const std::size_t length = kSamplesPerValue * count;
    const float last = static_cast<float>(count - 1);

    out.assign(length, parameters_.linearBias);
    // Sample phases and sines are made a block of whole values at a time: small buffers that stay in
    // the cache and cost no fresh pages per call.
    const std::size_t blockValues = std::min(count, kBlockValues);
    std::vector<float> samplePhases(blockValues * kSamplesPerValue), sines(blockValues * kSamplesPerValue);
    std::vector<float> steps(count), sums(count), phases(count), floors(count), voicing(count);
    for (std::size_t j = 0; j < count; ++j) {
        const float voiced = f0[j] > 10 ? 1.0f : 0.0f;
        voicing[j] = voiced;
        floors[j] = (voiced * 0.003f + (1 - voiced) * 0.033333335f) * 0.01f;
    }
    for (std::size_t h = 1; h <= kHarmonics; ++h) {
        // Per F0 value, 300 single-precision additions of the step, value by value in one pass each
        // (the sums are independent, so the pass runs on vector registers).
        for (std::size_t j = 0; j < count; ++j) steps[j] = f0[j] * static_cast<float>(h) / kSampleRate;
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (std::size_t r = 0; r < kSamplesPerValue; ++r)
            for (std::size_t j = 0; j < count; ++j) sums[j] += steps[j];
        double accumulator = 0;
        for (std::size_t j = 0; j < count; ++j) {
            accumulator += static_cast<double>(sums[j] / 300.0f);
            phases[j] = static_cast<float>(accumulator) * 6.283185f * 300.0f;
        }

        const float weight = parameters_.linearWeights[h - 1];
        for (std::size_t first = 0; first < count; first += blockValues) {
            const std::size_t values = std::min(blockValues, count - first);
            const std::size_t begin = first * kSamplesPerValue, n = values * kSamplesPerValue;
            // Linear interpolation between the values, each centred on its 300 samples: the first
            // half of a value's samples lies between it and the one before, the second half between
            // it and the next (x stays at least 1/600 from a whole number, far beyond its rounding),
            // so each half has one pair of neighbours and the loop runs on vector registers.
            for (std::size_t v = 0; v < values; ++v) {
                const std::size_t j = first + v;
                for (std::size_t half = 0; half < 2; ++half) {
                    const std::size_t i = half == 0 ? (j == 0 ? 0 : j - 1) : j;
                    const std::size_t i2 = std::min(count - 1, i + 1);
                    const float lower = phases[i], upper = phases[i2], base = static_cast<float>(i);
                    const std::size_t from = begin + v * kSamplesPerValue + half * (kSamplesPerValue / 2);
                    float* target = samplePhases.data() + (from - begin);
                    // 32-bit sample numbers (at most 1,200,000) convert to floats on vector registers.
                    const auto first32 = static_cast<std::int32_t>(from);
                    for (std::int32_t s = 0; s < static_cast<std::int32_t>(kSamplesPerValue / 2); ++s) {
                        float x = (static_cast<float>(first32 + s) + 0.5f) * 0.0033333334f - 0.5f;
                        x = std::max(std::min(x, last), 0.0f);
                        const float r = x - base;
                        target[s] = (1 - r) * lower + r * upper;
                    }
                }
            }
            acc::vsin(samplePhases.data(), sines.data(), n);
            for (std::size_t v = 0; v < values; ++v) {
                const float floor = floors[first + v], voiced = voicing[first + v];
                float* samples = out.data() + begin + v * kSamplesPerValue;
                const float* sine = sines.data() + v * kSamplesPerValue;
                for (std::size_t k = 0; k < kSamplesPerValue; ++k)
                    samples[k] += weight * (floor + voiced * (sine[k] * 0.1f));
            }
        }
    }
    acc::vtanh(out.data(), out.data(), length);
}

std::vector<float> KokoroAneV3NativeSource::spectrum(std::span<const float> waveform) const {
    Buffers buffers;
    spectrum(waveform, buffers);
    return std::move(buffers.spectrum);
}

void KokoroAneV3NativeSource::spectrum(std::span<const float> waveform, Buffers& buffers) const {
    const std::size_t samples = waveform.size();
    if (samples < 1 || !acc::allFinite(waveform.data(), samples))
        throw KokoroAneV3Error::invalidInput("Expected finite nonempty waveform");
    constexpr std::size_t pad = kWindow / 2;
    float basis[2 * kBasisValues];
    std::copy(parameters_.realBasis.begin(), parameters_.realBasis.end(), basis);
    std::copy(parameters_.imagBasis.begin(), parameters_.imagBasis.end(), basis + kBasisValues);

    // A block of steps at a time: its windows one per row, so the analysis is one product per block,
    // then magnitudes and phases straight into the result. The waveform is padded with its first and
    // last samples; the product's last row is zeros (the imaginary part of the real bins).
    const std::size_t steps = stepCount(samples);
    const std::size_t block = std::min(steps, kBlockSteps);
    std::vector<float>& windows = buffers.windows;
    std::vector<float>& product = buffers.product;
    windows.resize(block * kWindow);
    product.resize((2 * kBins + 1) * block);
    const float* zeros = product.data() + 2 * kBins * block;
    std::fill_n(product.data() + 2 * kBins * block, block, 0.0f);
    std::vector<float>& result = buffers.spectrum;
    result.resize(2 * kBins * steps);
    for (std::size_t first = 0; first < steps; first += block) {
        const std::size_t n = std::min(block, steps - first);
        for (std::size_t t = 0; t < n; ++t) {
            float* window = windows.data() + t * kWindow;
            // Window samples s - 10 to s + 9 around sample s = 5 (first + t).
            const auto start = static_cast<std::int64_t>((first + t) * kHop) - static_cast<std::int64_t>(pad);
            if (start >= 0 && start + static_cast<std::int64_t>(kWindow) <= static_cast<std::int64_t>(samples)) {
                std::memcpy(window, waveform.data() + start, kWindow * sizeof(float));
                continue;
            }
            for (std::size_t w = 0; w < kWindow; ++w) {
                const std::int64_t at = std::clamp<std::int64_t>(start + static_cast<std::int64_t>(w), 0,
                                                                 static_cast<std::int64_t>(samples) - 1);
                window[w] = waveform[static_cast<std::size_t>(at)];
            }
        }
        acc::sgemmUnbanded(false, true, static_cast<int>(2 * kBins), static_cast<int>(n),
                           static_cast<int>(kWindow), 1.0f, basis, static_cast<int>(kWindow),
                           windows.data(), static_cast<int>(kWindow), 0.0f, product.data(),
                           static_cast<int>(n));
        for (std::size_t b = 0; b < kBins; ++b) {
            const float* re = product.data() + b * n;
            // The first and last bins are real: their imaginary rows are left out.
            const float* im = b == 0 || b == kBins - 1 ? zeros : product.data() + (kBins + b) * n;
            float* magnitude = result.data() + b * steps + first;
            for (std::size_t t = 0; t < n; ++t) magnitude[t] = re[t] * re[t] + im[t] * im[t] + 1e-14f;
            acc::vsqrt(magnitude, magnitude, n);
            acc::vatan2(im, re, result.data() + (kBins + b) * steps + first, n);
        }
    }
}

}  // namespace aurelon
