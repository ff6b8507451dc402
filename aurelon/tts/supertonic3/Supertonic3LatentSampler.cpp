#include "aurelon/tts/supertonic3/Supertonic3LatentSampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "platform/crypto/SecureSeed.h"
#include "platform/foundation/DecimalText.h"

namespace aurelon {

namespace {

// 64 KiB of random bytes per read. A uniform float has 24 bits, so 32 random bits per value are
// plenty: half the bytes of a 64-bit word each, and the kernel's generator is most of the cost.
constexpr std::size_t kSecureBlockValues = 16384;

// No chunk of one text window lasts this long: 128 scalars at a second each, slowed twentyfold by the
// lowest speed, take 2,560 s. A longer duration comes from a broken model and is refused before the
// noise, the estimator's input and the vocoder's output of that length are made.
constexpr double kMaxChunkSeconds = 3600.0;

// The most values the noise tensor may hold: the most one tensor of the model runtime holds.
constexpr std::int64_t kMaxNoiseValues = std::int64_t{1} << 31;

}  // namespace

Supertonic3LatentSampler::UniformSource Supertonic3LatentSampler::secureUniforms() {
    return [](std::span<float> out) {
        std::vector<std::uint32_t> words(std::min(out.size(), kSecureBlockValues));
        for (std::size_t done = 0; done < out.size();) {
            const std::size_t n = std::min(words.size(), out.size() - done);
            platform::crypto::secureFill(std::as_writable_bytes(std::span(words.data(), n)));
            for (std::size_t k = 0; k < n; ++k)
                out[done + k] = static_cast<float>(words[k] >> 8) * (1.0f / 16777216.0f);
            done += n;
        }
    };
}

std::int64_t Supertonic3LatentSampler::sampleCount(float duration, int sampleRate, const char* stage) {
    const double samples = static_cast<double>(duration) * sampleRate;
    if (!std::isfinite(samples) || samples < 0)
        throw Supertonic3Error::inferenceFailed(
            stage, "duration " + platform::foundation::shortestFloatDecimal(duration) +
                       " s gives no valid sample count");
    if (static_cast<double>(duration) > kMaxChunkSeconds)
        throw Supertonic3Error::inferenceFailed(
            stage, "duration " + platform::foundation::shortestFloatDecimal(duration) +
                       " s is longer than the " + std::to_string(static_cast<int>(kMaxChunkSeconds)) +
                       " s a chunk may last");
    return static_cast<std::int64_t>(std::floor(samples));
}

std::vector<float> Supertonic3LatentSampler::mask(std::span<const std::int64_t> lengths,
                                                  std::int64_t maxLen) {
    const std::int64_t width = std::max<std::int64_t>(maxLen, 0);
    std::vector<float> values(lengths.size() * static_cast<std::size_t>(width), 0.0f);
    for (std::size_t i = 0; i < lengths.size(); ++i)
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * width),
                    std::clamp<std::int64_t>(lengths[i], 0, width), 1.0f);
    return values;
}

Supertonic3LatentSampler::Sample Supertonic3LatentSampler::sampleNoisyLatent(std::span<const float> durations,
                                                                             int sampleRate,
                                                                             int baseChunkSize,
                                                                             int chunkCompress, int latentDim,
                                                                             const UniformSource& rng) {
    if (sampleRate <= 0 || baseChunkSize <= 0 || chunkCompress <= 0 || latentDim <= 0)
        throw Supertonic3Error::inferenceFailed("duration_predictor", "latent geometry is not positive");
    const std::int64_t frame = std::int64_t{baseChunkSize} * chunkCompress;
    std::vector<std::int64_t> lengths;
    std::int64_t longest = 0;
    for (const float d : durations) {
        const std::int64_t samples = sampleCount(d, sampleRate, "duration_predictor");
        longest = std::max(longest, samples);
        lengths.push_back((samples + frame - 1) / frame);
    }
    const std::int64_t L = (longest + frame - 1) / frame;
    const std::int64_t K = std::int64_t{latentDim} * chunkCompress;
    const std::int64_t B = static_cast<std::int64_t>(durations.size());
    // The geometry comes from the repository's configuration: its product is held to the tensor limit
    // before anything of that size is made.
    std::int64_t values = 0;
    if (__builtin_mul_overflow(B, K, &values) || __builtin_mul_overflow(values, L, &values) ||
        values > kMaxNoiseValues)
        throw Supertonic3Error::inferenceFailed(
            "duration_predictor", "a latent of " + std::to_string(B) + " x " + std::to_string(K) + " x " +
                                      std::to_string(L) + " values exceeds the tensor limit of " +
                                      std::to_string(kMaxNoiseValues));
    Sample sample;
    sample.dims = {B, K, L};
    const std::size_t count = static_cast<std::size_t>(B * K * L);
    sample.noisyLatent.resize(count);
    // Two uniforms per value, u1 then u2, in value order.
    std::vector<float> uniforms(2 * count);
    if (!uniforms.empty()) rng(uniforms);
    for (std::size_t i = 0; i < count; ++i) {
        const float u1 = uniforms[2 * i];
        const float u2 = uniforms[2 * i + 1];
        sample.noisyLatent[i] = std::cos(6.283185f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
    }
    for (std::int64_t b = 0; b < B; ++b)
        for (std::int64_t c = 0; c < K; ++c) {
            float* row = sample.noisyLatent.data() + (b * K + c) * L;
            std::fill(row + std::min(lengths[static_cast<std::size_t>(b)], L), row + L, 0.0f);
        }
    sample.latentMask = mask(lengths, L);
    return sample;
}

}  // namespace aurelon
