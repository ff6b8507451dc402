#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "aurelon/shared/SplitMix64.h"

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

struct ChatterboxNanoModels;

// One English text to 24 kHz mono samples with a loaded Chatterbox Nano model set: byte-level BPE ids
// (no language tag, no start and stop text tokens), one prefill over a one-row window, its cache
// seeded into a fresh decode state, a decode loop sampling by temperature, top-k, top-p, repetition
// penalty and an unnormalised draw until the stop token or the step limit, with the generation budget
// checked after every token; then three silence tokens and the flow and vocoder sized by the set's
// capacity (500 tokens and 1,000 frames, or 1,000 and 2,000). One SplitMix64 made from the seed drives
// every random draw in a fixed order (tokens, flow noise, vocoder phases and noise).
//
// A text of white space only normalises to "" and still runs: the model then speaks from the voice's
// conditioning and the start token alone.
//
// A value over a shared, read-only model set; any number of syntheses may run at once.
class ChatterboxNanoSynthesizer {
public:
    struct Result {
        std::vector<float> samples;
        std::int64_t speechTokenCount = 0;  // tokens sent to the flow, the three silence tokens included
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        std::int64_t generatedTokenCount = 0;  // tokens sampled, the stop token included when drawn
        double flowSeconds = 0;
        double vocoderSeconds = 0;  // trimming and fade included
    };

    // What the sampler reuses from token to token, so a step allocates nothing.
    struct SamplerScratch {
        std::vector<float> selection;
        std::vector<std::int32_t> order;
        std::vector<std::uint8_t> flags;
    };

    explicit ChatterboxNanoSynthesizer(std::shared_ptr<const ChatterboxNanoModels> models);

    // Errors (ChatterboxError): processingFailed "no text to speak" for a text that gives no ids (white
    // space alone) and textTooLong, both before the prefill; generationTooLong in the decode loop as
    // soon as the kept speech tokens pass the budget; processingFailed for a missing or short model
    // output and for no speech tokens. Errors of the runtime pass through; a stop request ends the
    // loop with platform::dispatch::CancellationError.
    Result synthesize(std::string_view text, float temperature, std::int64_t topK, float topP,
                      float repetitionPenalty, std::uint64_t seed, std::stop_token stop = {}) const;

    // The normalised text's ids.
    std::vector<std::int32_t> textIds(std::string_view text) const;
    // The prefill window [1, 512, width]: conditioning rows, text rows, the start-of-speech embedding
    // once at Nc + n, zeros after.
    std::shared_ptr<platform::coreml::MLMultiArray> buildPrefillEmbeds(
        std::span<const std::int32_t> textIds) const;

    // One token from the logits (changed in place), in this order: temperature (when above 0 and not
    // 1), top-k (when 1 ≤ topK < the logit count; ties with the topK-th largest stay), top-p (when
    // below 1; stable order, the id reaching the mass kept last), the repetition penalty on the finite
    // logits of the distinct ids of `generated` (when not 1), then r = W × u over the unnormalised
    // weights e^(logit − max), walked in id order, the last positive weight when the walk runs out.
    static std::int32_t sample(std::span<float> logits, std::span<const std::int32_t> generated,
                               float temperature, std::int64_t topK, float topP, float repetitionPenalty,
                               SplitMix64& rng, SamplerScratch& scratch);

private:
    std::shared_ptr<const ChatterboxNanoModels> models_;
};

}  // namespace aurelon
