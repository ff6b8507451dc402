#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/cadrel/CadrelVariant.h"

namespace platform::coreml {
class MLFeatureProvider;
}

namespace aurelon {

class CadrelModelStore;
class NoiseAhead;

// One chunk of interspersed token ids to audio at 24 kHz with the variant's two models. The encoder
// ("tokens" [1, 512], "x_mask" [1, 1, 512]) predicts per token a prior mean and log-deviation for each
// of the C latent channels ("m_p", "logs_p", value of channel k and token j at k × 512 + j) and a
// log-duration ("logw"). Each duration ⌈exp(logw) / speed⌉ is rounded up, the smallest decoder bucket
// F holding the total is taken, and the latent z_p [1, C, F] is the prior expanded over each token's
// frames plus noiseScale × a seeded Gaussian × the deviation, drawn frame by frame, channel by channel
// from one BoxMullerNoiseSource. The decoder ("z_p", "y_mask") gives 256 samples per frame; the result
// is cut to the used frames, faded in and out over 5 ms and clamped to [-1, 1].
//
// A caller that knows the seed of its next chunk (a text's chunks take consecutive seeds) names it:
// while this chunk's decoder runs, that seed's noise is drawn on the pool (as many values as this
// chunk used), and the call with that seed takes them and draws only the rest, the same values it
// would have drawn itself. Any number of threads may synthesise with one instance (and its copies,
// which share the noise drawn ahead): a call whose seed was not drawn ahead draws its noise itself.
class CadrelSynthesizer {
public:
    CadrelSynthesizer(std::shared_ptr<CadrelModelStore> store, CadrelVariant variant);

    // Errors (CadrelError): inputProcessingFailed for 0 or more than 512 tokens, a noise scale or speed
    // that is not finite ("noise scale nan is not finite", before the encoder runs), a speed of 0 or a
    // duration that is not finite, and a zero total; durationOverflow for a total past 2048 frames,
    // carrying the chunk's whole total (before any bucket loads); notInitialized without the encoder;
    // predictionFailed for a failed prediction or an output that is missing, of another type or too short;
    // the store's.
    std::vector<float> synthesize(std::span<const std::int32_t> tokens, float noiseScale, float speed,
                                  std::uint64_t noiseSeed,
                                  std::optional<std::uint64_t> nextNoiseSeed = std::nullopt) const;

    // The frames of each token, ⌈exp(logw[j]) × (1 / speed)⌉ in float, negative ones as 0 and those
    // beyond 64 bits as the largest count, for the first tokenCount values of `logw`;
    // inputProcessingFailed for a duration that is not finite.
    static std::vector<std::int64_t> roundedDurations(std::span<const float> logw, std::size_t tokenCount,
                                                      float speed);
    // The sum of the durations, the largest count when it does not fit 64 bits.
    static std::int64_t totalFrames(std::span<const std::int64_t> durations);
    // Fills z_p ([channels, bucket], zeros beyond the used frames; `zp` has channels × bucket values)
    // from the encoder's `mean` and `logDeviation` (channels × 512 values) and the durations. `noise`
    // is scratch of at least total × channels values whose first `noiseDrawn` already hold the start
    // of the seed's sequence (drawn ahead); the rest is drawn here.
    static void sampleLatent(std::span<const float> mean, std::span<const float> logDeviation,
                             std::span<const std::int64_t> durations, int channels, int bucket,
                             float noiseScale, std::uint64_t noiseSeed, std::span<float> noise,
                             std::span<float> zp, std::size_t noiseDrawn = 0);
    // The decoder's output cut to totalFrames × 256 samples (a shorter one stays as it is), faded over
    // min(⌊L/2⌋, 120) samples at each end and clamped to [-1, 1], a NaN becoming -1.
    static std::vector<float> finishedAudio(std::span<const float> decoded, std::int64_t totalFrames);
    // Output `name` as floats: float32 copied, float16 widened, float64 narrowed. predictionFailed
    // "missing output '<name>'" when absent or not an array, "unsupported dtype for '<name>'" else.
    static std::vector<float> outputFloats(const platform::coreml::MLFeatureProvider& outputs,
                                           const std::string& name);

    CadrelVariant variant() const { return variant_; }
    const std::shared_ptr<CadrelModelStore>& store() const { return store_; }

private:
    AppLogger logger_;
    std::shared_ptr<CadrelModelStore> store_;
    CadrelVariant variant_;
    // The noise being drawn for the seed after the last chunk's; shared by copies.
    std::shared_ptr<NoiseAhead> noiseAhead_;
};

}  // namespace aurelon
