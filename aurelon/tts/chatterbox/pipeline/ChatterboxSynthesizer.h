#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/SplitMix64.h"

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

struct ChatterboxModels;

// One text in one supported language to 24 kHz mono samples with a loaded multilingual model set:
// ids framed by the start and stop text tokens, one prefill over a conditional and an unconditional
// row, its cache seeded into a fresh decode state, a decode loop of guidance, alignment analysis and
// sampling until the stop token or the step limit, then the flow model and the HiFT vocoder, trimmed
// and faded in. One SplitMix64 made from the seed drives every random draw in a fixed order (tokens,
// flow noise, vocoder phases and noise), so a seed reproduces its samples.
//
// A value over a shared, read-only model set; any number of syntheses may run at once, each with its
// own state, analyzer, generator and arrays.
class ChatterboxSynthesizer {
public:
    struct Result {
        std::vector<float> samples;
        std::int64_t speechTokenCount = 0;  // ids 0 ... 6560 kept and sent to the flow model
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        std::int64_t generatedTokenCount = 0;  // tokens sampled, the stop token included when drawn
        double flowSeconds = 0;
        double vocoderSeconds = 0;  // trimming and fade included
    };

    // What the sampler reuses from token to token, so a step allocates nothing.
    struct SamplerScratch {
        std::vector<std::uint8_t> seen;
        std::vector<std::int32_t> order;
    };

    explicit ChatterboxSynthesizer(std::shared_ptr<const ChatterboxModels> models);

    // Errors (ChatterboxError): unsupportedLanguage, and processingFailed for a guidance weight,
    // temperature or repetition penalty that is not a number, before any model runs; textTooLong before the
    // prefill; processingFailed for a missing or short model output and for no speech tokens;
    // generationTooLong after the decode loop. Errors of the runtime pass through; a stop request ends the
    // loop with platform::dispatch::CancellationError.
    Result synthesize(std::string_view text, std::string_view language, float cfgWeight, float temperature,
                      float repetitionPenalty, float minP, float topP, std::uint64_t seed,
                      std::stop_token stop = {}) const;

    // The language code lower-cased, or unsupportedLanguage with it.
    static std::string acceptedLanguage(std::string_view language);
    // The normalised text's ids with the language tag, 255 in front and 0 behind.
    std::vector<std::int32_t> textIds(std::string_view text, std::string_view code) const;
    // The prefill window [2, 256, width]: conditioning rows, text rows (text + position in row 0,
    // position alone in row 1), the start-of-speech embedding twice, zeros after.
    std::shared_ptr<platform::coreml::MLMultiArray> buildPrefillEmbeds(
        std::span<const std::int32_t> textIds) const;

    // out[i] = cond[i] + w (cond[i] − uncond[i]) over the vocabulary; `logits` holds both rows.
    static void combineGuidance(std::span<const float> logits, float cfgWeight, std::span<float> out);
    // One token from the logits (changed in place): repetition penalty once per distinct id of
    // `generated`, temperature (at least 1e-6), softmax, min-p, top-p in stable order, then a draw of
    // one uniform; settings of 1 (penalty, temperature, top-p) or 0 (min-p) skip their stage.
    static std::int32_t sample(std::span<float> logits, std::span<const std::int32_t> generated,
                               float temperature, float repetitionPenalty, float minP, float topP,
                               SplitMix64& rng, SamplerScratch& scratch);
    // The two rows of the prefill's "align_attn": row r value j is the mean over the three heads of
    // a[h × 2048 + r × 1024 + j], for j below contextLen.
    static std::vector<std::vector<float>> prefillAlignRows(std::span<const float> attention,
                                                            std::int64_t contextLen);
    // The decode's row: value j is the mean of a[j], a[j + 1024], a[j + 2048].
    static std::vector<float> decodeAlignRow(std::span<const float> attention, std::int64_t contextLen);
    // The 480 factors of the fade-in after the silenced first frame: 0 up to 1 by a raised cosine.
    static float fadeFactor(std::int64_t i);
    // π as the single-precision value one unit below the nearest: the phases and the fade use it.
    static float piPrime();

private:
    std::shared_ptr<const ChatterboxModels> models_;
};

}  // namespace aurelon
