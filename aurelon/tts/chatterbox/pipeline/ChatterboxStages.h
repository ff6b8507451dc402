#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "aurelon/shared/SplitMix64.h"
#include "aurelon/tts/chatterbox/assets/ChatterboxTables.h"

namespace platform::coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

// The stages both Chatterbox engines share after their decode loops (the flow model from speech
// tokens to mel frames, the HiFT vocoder from mel frames to trimmed, faded-in audio) and the checked
// reading of model outputs. The engines differ only in the buckets the flow and vocoder were exported
// with: the multilingual pair is 500 tokens and 1,000 frames, Nano's 500/1,000 or 1,000/2,000.
struct ChatterboxStages {
    ChatterboxStages() = delete;

    struct Buckets {
        std::int64_t tokens = 0;     // T: the flow's "tokens" [1, T]
        std::int64_t melFrames = 0;  // M: "prompt_feat" [1, M, 80], "z" and the vocoder's "mel" [1, 80, M]
    };

    // The named outputs of one run, or processingFailed(`missing`) when any is absent or not an array.
    static std::vector<std::shared_ptr<platform::coreml::MLMultiArray>> outputs(
        const platform::coreml::MLFeatureProvider& provider, std::initializer_list<const char*> names,
        const char* missing);
    // An output's values, refused naming the model and output when fewer than `needed`.
    static std::vector<float> checkedValues(const platform::coreml::MLMultiArray& array, const char* model,
                                            const char* name, std::int64_t needed);

    // The flow run over the voice's prompt tokens and `speech` (N = P + speech tokens, at most T):
    // "tokens", "token_len", "prompt_len", "prompt_feat", "embedding" and "z" with nextGaussian() for
    // band b and frame f below 2N, band by band. Returns the "mel" output.
    static std::shared_ptr<platform::coreml::MLMultiArray> runFlow(const platform::coreml::MLModel& flow,
                                                                   const ChatterboxTables::Voice& voice,
                                                                   std::span<const std::int32_t> speech,
                                                                   Buckets buckets, SplitMix64& rng);
    // The vocoder over `melFrames` flow frames after the prompt's 2P: eight random phases, then the
    // 9 × M × 480 noise values, each in storage order from `rng`. The audio is cut to melFrames × 480
    // samples, its first frame silenced and the next faded in.
    static std::vector<float> runVocoder(const platform::coreml::MLModel& vocoder,
                                         const platform::coreml::MLMultiArray& mel, std::int64_t promptTokens,
                                         std::int64_t melFrames, Buckets buckets, SplitMix64& rng);

    // Gives back the working memory a synthesis leaves kept for the next one: the models' idle
    // prediction buffers (their pages; the next synthesis faults them in again) and the arrays it
    // released (pooled or freed). Returns the bytes given back, the freed heap uncounted.
    // `idleResidentBytes` is what of the buffers and pooled arrays is resident.
    static std::size_t releaseIdleMemory(std::initializer_list<const platform::coreml::MLModel*> models);
    static std::size_t idleResidentBytes(std::initializer_list<const platform::coreml::MLModel*> models);

    // The 480 factors of the fade-in after the silenced first frame: 0 up to 1 by a raised cosine.
    static float fadeFactor(std::int64_t i);
    // π as the single-precision value one unit below the nearest: the phases and the fade use it.
    static float piPrime();
};

}  // namespace aurelon
