#include "aurelon/tts/cadrel/CadrelSynthesizer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <memory>

#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"
#include "aurelon/tts/cadrel/CadrelConstants.h"
#include "aurelon/tts/cadrel/CadrelError.h"
#include "aurelon/tts/cadrel/CadrelModelStore.h"
#include "aurelon/tts/shared/NoiseAhead.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Parallel.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr int kTokens = CadrelConstants::encoderTokens;
constexpr std::int64_t kHop = CadrelConstants::hopLength;
// 5 ms at 24 kHz.
constexpr std::size_t kFadeSamples =
    static_cast<std::size_t>(CadrelConstants::edgeFadeMs * CadrelConstants::sampleRate / 1000.0);
static_assert(kFadeSamples == 120);

std::shared_ptr<platform::coreml::MLFeatureProvider> predict(const MLModel& model,
                                                             std::map<std::string, MLFeatureValue> inputs) {
    try {
        const platform::coreml::MLDictionaryFeatureProvider provider(std::move(inputs));
        return model.prediction(provider);
    } catch (const std::exception& error) {
        throw CadrelError::predictionFailed(error.what());
    }
}

// An output's values as floats: float32 outputs are read where the prediction left them, others are
// converted into a vector of their own. Valid while the prediction's outputs are held.
struct FloatOutput {
    std::vector<float> converted;
    std::span<const float> values;
};

FloatOutput floatOutput(const platform::coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (value && value->multiArrayValue()) {
        const MLMultiArray& array = *value->multiArrayValue();
        if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous())
            return {{}, std::span(array.data<float>(), static_cast<std::size_t>(array.count()))};
    }
    FloatOutput output;
    output.converted = CadrelSynthesizer::outputFloats(outputs, name);
    output.values = output.converted;
    return output;
}

// At least `count` values in the output `name`, or predictionFailed naming both counts: a short
// output is never read past its end.
void requireValues(std::span<const float> values, std::size_t count, const std::string& name) {
    if (values.size() < count)
        throw CadrelError::predictionFailed("output '" + name + "' holds " + std::to_string(values.size()) +
                                            " values, expected at least " + std::to_string(count));
}

// A setting that is not finite never reaches the models: a NaN or infinite noise scale makes every
// latent value NaN or infinite, which the clamp turns into a full-scale signal that would pass for
// speech; a NaN or infinite speed would be blamed on the predicted durations.
void requireFinite(float value, const char* setting) {
    if (std::isfinite(value)) return;
    char text[16];
    const auto written = std::to_chars(text, text + sizeof text, value);
    throw CadrelError::inputProcessingFailed(std::string(setting) + " " + std::string(text, written.ptr) +
                                             " is not finite");
}

inline float clampSample(float s) {
    // A comparison with NaN is false, so a NaN sample leaves as -1. Plain selects, unlike fmax and
    // fmin (library calls here), vectorise.
    const float low = s > -1.0f ? s : -1.0f;
    return low < 1.0f ? low : 1.0f;
}

// to[i] = the clamped from[i] × its fade gain, for L samples. The middle, past the fades, goes in
// bands over the pool.
void finishSamples(const float* from, float* to, std::size_t L) {
    const std::size_t m = L >= 2 ? std::min(L / 2, kFadeSamples) : 0;
    for (std::size_t i = 0; i < m; ++i) {
        const float g = static_cast<float>(i) / static_cast<float>(m);
        to[i] = clampSample(from[i] * g);
        to[L - 1 - i] = clampSample(from[L - 1 - i] * g);
    }
    platform::accelerate::parallelFor(static_cast<std::int64_t>(L - 2 * m), 2,
                                      [&](std::int64_t begin, std::int64_t end) {
                                          for (auto i = m + static_cast<std::size_t>(begin);
                                               i < m + static_cast<std::size_t>(end); ++i)
                                              to[i] = clampSample(from[i]);
                                      });
}

}  // namespace

CadrelSynthesizer::CadrelSynthesizer(std::shared_ptr<CadrelModelStore> store, CadrelVariant variant)
    : logger_("CadrelSynthesizer"),
      store_(std::move(store)),
      variant_(variant),
      noiseAhead_(std::make_shared<NoiseAhead>(&BoxMullerNoiseSource::fillAt)) {}

std::vector<float> CadrelSynthesizer::outputFloats(const platform::coreml::MLFeatureProvider& outputs,
                                                   const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue())
        throw CadrelError::predictionFailed("missing output '" + name + "'");
    const MLMultiArray& array = *value->multiArrayValue();
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
            if (array.isContiguous()) {
                std::vector<float> values(static_cast<std::size_t>(array.count()));
                platform::accelerate::convertHalfToFloat(array.data<std::uint16_t>(), values.data(),
                                                         values.size());
                return values;
            }
            return array.toFloatVector();
        case MLMultiArrayDataType::float32:
        case MLMultiArrayDataType::float64:
            // Dense float32 is one block copy; float64 and strided arrays go element by element.
            return array.toFloatVector();
        case MLMultiArrayDataType::int32:
            break;
    }
    throw CadrelError::predictionFailed("unsupported dtype for '" + name + "'");
}

std::vector<std::int64_t> CadrelSynthesizer::roundedDurations(std::span<const float> logw,
                                                              std::size_t tokenCount, float speed) {
    const float inverse = 1.0f / speed;
    std::vector<std::int64_t> durations(tokenCount);
    for (std::size_t j = 0; j < tokenCount; ++j) {
        const float frames = std::ceil(std::exp(logw[j]) * inverse);
        // A speed of 0 (an infinite factor) or a non-finite log-duration; a negative infinity (a
        // negative zero speed) is as negative as any other negative speed.
        if (std::isnan(frames) || frames == std::numeric_limits<float>::infinity())
            throw CadrelError::inputProcessingFailed("duration of token " + std::to_string(j) +
                                                     " is not finite");
        // Exact for every float below 2^63; a count beyond 64 bits is held as the largest one, which
        // no bucket holds either.
        durations[j] = !(frames > 0)      ? 0
                       : frames < 0x1p63f ? static_cast<std::int64_t>(frames)
                                          : std::numeric_limits<std::int64_t>::max();
    }
    return durations;
}

std::int64_t CadrelSynthesizer::totalFrames(std::span<const std::int64_t> durations) {
    std::int64_t total = 0;
    for (const auto d : durations)
        if (__builtin_add_overflow(total, d, &total)) return std::numeric_limits<std::int64_t>::max();
    return total;
}

void CadrelSynthesizer::sampleLatent(std::span<const float> mean, std::span<const float> logDeviation,
                                     std::span<const std::int64_t> durations, int channels, int bucket,
                                     float noiseScale, std::uint64_t noiseSeed, std::span<float> noise,
                                     std::span<float> zp, std::size_t noiseDrawn) {
    const auto C = static_cast<std::size_t>(channels);
    const auto F = static_cast<std::size_t>(bucket);
    std::size_t total = 0;
    for (const auto d : durations) total += static_cast<std::size_t>(d);
    // Only the frames beyond the used ones keep the zeros; the others are all written below.
    for (std::size_t k = 0; k < C; ++k) std::fill(zp.begin() + k * F + total, zp.begin() + (k + 1) * F, 0.0f);
    // The token owning each frame, and each token's deviation per channel, computed once.
    const std::size_t n = durations.size();
    std::vector<std::uint32_t> owner(total);
    for (std::size_t j = 0, t = 0; j < n; ++j)
        for (auto end = t + static_cast<std::size_t>(durations[j]); t < end; ++t)
            owner[t] = static_cast<std::uint32_t>(j);
    std::vector<float> deviation(C * n);
    platform::accelerate::parallelFor(
        static_cast<std::int64_t>(C), static_cast<std::int64_t>(n) * 16, [&](std::int64_t begin, std::int64_t end) {
            for (auto k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k)
                for (std::size_t j = 0; j < n; ++j) deviation[k * n + j] = std::exp(logDeviation[k * kTokens + j]);
        });
    // Frame by frame, channel by channel, from one source: the noise of frame t, channel k is value
    // t × C + k of the sequence, a pair's second value carried into the next frame. Bands of frames
    // draw their own part of it, then write their frames of every channel's row.
    const std::uint64_t state = BoxMullerNoiseSource(noiseSeed).state;
    const auto band = [&](std::int64_t first, std::int64_t last) {
        const auto t0 = static_cast<std::size_t>(first), t1 = static_cast<std::size_t>(last);
        // Values drawn ahead are not drawn again.
        const std::size_t from = std::max(t0 * C, std::min(noiseDrawn, t1 * C));
        BoxMullerNoiseSource::fillAt(state, from, noise.subspan(from, t1 * C - from));
        // Tiles of frames keep their noise (frame-major) in cache while each channel's row is written.
        constexpr std::size_t kTile = 64;
        for (std::size_t a = t0; a < t1; a += kTile) {
            const std::size_t b = std::min(t1, a + kTile);
            for (std::size_t k = 0; k < C; ++k) {
                float* row = zp.data() + k * F;
                const float* m = mean.data() + k * kTokens;
                const float* d = deviation.data() + k * n;
                for (std::size_t t = a; t < b; ++t) {
                    const std::uint32_t j = owner[t];
                    row[t] = m[j] + noiseScale * (noise[t * C + k] * d[j]);
                }
            }
        }
    };
    // About 40 operations per Gaussian and a few more to place it.
    platform::accelerate::parallelFor(static_cast<std::int64_t>(total), static_cast<std::int64_t>(C) * 48, band);
}

std::vector<float> CadrelSynthesizer::finishedAudio(std::span<const float> decoded, std::int64_t totalFrames) {
    const std::size_t L = std::min(decoded.size(), static_cast<std::size_t>(totalFrames * kHop));
    std::vector<float> audio(L);
    finishSamples(decoded.data(), audio.data(), L);
    return audio;
}

std::vector<float> CadrelSynthesizer::synthesize(std::span<const std::int32_t> tokens, float noiseScale,
                                                 float speed, std::uint64_t noiseSeed,
                                                 std::optional<std::uint64_t> nextNoiseSeed) const {
    const std::size_t n = tokens.size();
    if (n == 0 || n > static_cast<std::size_t>(kTokens))
        throw CadrelError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1..." +
                                                 std::to_string(kTokens) + ")");
    requireFinite(noiseScale, "noise scale");
    requireFinite(speed, "speed");
    auto tokenArray = MLMultiArray::create({1, kTokens}, MLMultiArrayDataType::int32);
    auto maskArray = MLMultiArray::create({1, 1, kTokens}, MLMultiArrayDataType::float32);
    std::copy(tokens.begin(), tokens.end(), tokenArray->data<std::int32_t>());
    std::fill_n(maskArray->data<float>(), n, 1.0f);

    const auto encoder = store_->encoder();
    const auto encoded =
        predict(*encoder, {{"tokens", MLFeatureValue(tokenArray)}, {"x_mask", MLFeatureValue(maskArray)}});
    // Read in place; the encoder's outputs live until the latent is built.
    const FloatOutput meanOutput = floatOutput(*encoded, "m_p");
    const FloatOutput logDeviationOutput = floatOutput(*encoded, "logs_p");
    const FloatOutput logwOutput = floatOutput(*encoded, "logw");
    const std::span<const float> mean = meanOutput.values, logDeviation = logDeviationOutput.values,
                                 logw = logwOutput.values;
    const int C = CadrelConstants::interChannels(variant_);
    const std::size_t priorValues = static_cast<std::size_t>(C) * kTokens;
    requireValues(mean, priorValues, "m_p");
    requireValues(logDeviation, priorValues, "logs_p");
    requireValues(logw, n, "logw");

    const std::vector<std::int64_t> durations = roundedDurations(logw, n, speed);
    // The whole chunk's length, so an overflow reports what the chunk would need.
    const std::int64_t total = totalFrames(durations);
    if (total < 1) throw CadrelError::inputProcessingFailed("predicted zero total duration");
    if (total > CadrelConstants::maxFrames)
        throw CadrelError::durationOverflow(total, CadrelConstants::maxFrames);

    const auto [decoder, bucket] = store_->synthesizer(total);
    auto zpArray = MLMultiArray::create({1, C, bucket}, MLMultiArrayDataType::float32);
    auto yMaskArray = MLMultiArray::create({1, 1, bucket}, MLMultiArrayDataType::float32);
    std::fill_n(yMaskArray->data<float>(), total, 1.0f);
    // Scratch that sampleLatent writes whole (not zeroed first), its start drawn ahead when a call
    // before named this seed.
    const std::size_t noiseValues = static_cast<std::size_t>(total) * static_cast<std::size_t>(C);
    NoiseAhead::Scratch noise = noiseAhead_->take(BoxMullerNoiseSource(noiseSeed).state, noiseValues);
    sampleLatent(
        mean, logDeviation, durations, C, bucket, noiseScale, noiseSeed, std::span(noise.values.get(), noiseValues),
        std::span(zpArray->data<float>(), static_cast<std::size_t>(C) * static_cast<std::size_t>(bucket)),
        noise.drawn);
    // The next chunk's noise, as much as this one used, while the decoder runs.
    if (nextNoiseSeed)
        noiseAhead_->drawAhead(BoxMullerNoiseSource(*nextNoiseSeed).state, noiseValues, std::move(noise));

    const auto decoded =
        predict(*decoder, {{"z_p", MLFeatureValue(zpArray)}, {"y_mask", MLFeatureValue(yMaskArray)}});
    // Only the used frames leave the decoder's output, finished on the way.
    return finishedAudio(floatOutput(*decoded, "audio").values, total);
}

}  // namespace aurelon
