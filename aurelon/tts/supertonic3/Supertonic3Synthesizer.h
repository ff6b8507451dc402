#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/supertonic3/Supertonic3LatentSampler.h"
#include "aurelon/tts/supertonic3/Supertonic3UnicodeProcessor.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
class MLFeatureProvider;
class MLFeatureValue;
}  // namespace platform::coreml

namespace aurelon {

class Supertonic3ModelStore;
struct Supertonic3VoiceStyle;

// Turns one chunk of text (one text window) into audio: duration predictor, text encoder, `totalSteps`
// vector-estimator calls over a noise latent (padded to the store's bucket), vocoder, trim. Holds no
// mutable state; models and configuration come from the store on every call.
class Supertonic3Synthesizer {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0;  // the chunk's predicted length in seconds after the speed change
    };

    Supertonic3Synthesizer(
        std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
        Supertonic3LatentSampler::UniformSource uniforms = Supertonic3LatentSampler::secureUniforms());

    // Errors (Supertonic3Error): unsupportedLanguage and emptyText from encoding; notInitialized for a
    // model the store does not hold; inferenceFailed naming the stage for a failed prediction, a missing
    // output, a negative step count ("vector_estimator") or a duration without a valid sample count
    // ("duration_predictor"); invalidTensorShape for a style that does not fill its shape ("tensor") or
    // a denoised latent of the wrong size ("vector_estimator").
    Result infer(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style,
                 int totalSteps, float speed) const;

    static std::vector<std::string> chunksFittingTextWindow(std::string_view text, std::string_view language,
                                                            int maxLen);

    static std::shared_ptr<platform::coreml::MLFeatureProvider> predict(
        const std::string& stage, const platform::coreml::MLModel& model,
        const std::map<std::string, platform::coreml::MLFeatureValue>& inputs);
    static std::shared_ptr<platform::coreml::MLMultiArray> reshape(
        const std::shared_ptr<platform::coreml::MLMultiArray>& array, const std::vector<std::int64_t>& shape);

    const Supertonic3UnicodeProcessor& processor() const { return processor_; }

private:
    AppLogger logger_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    Supertonic3LatentSampler::UniformSource uniforms_;
};

}  // namespace aurelon
