#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/supertonic3/Supertonic3Constants.h"
#include "aurelon/tts/supertonic3/Supertonic3LatentSampler.h"
#include "aurelon/tts/supertonic3/Supertonic3Types.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

class Supertonic3ModelStore;
class Supertonic3Synthesizer;
struct Supertonic3VoiceStyle;

// The Supertonic3 engine: text in 32 languages, ten voice styles, 44.1 kHz mono audio. Text is cut into
// chunks that fit the models' window, synthesised one after another and joined with short silences.
//
// Thread-safe: each public operation holds the manager's lock only to read or change its fields;
// loading and synthesis run outside it, so a cleanup() during a synthesis takes effect for later calls.
class Supertonic3Manager {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0;  // Σ chunk durations + (chunks − 1) × silenceDuration
    };

    Supertonic3Manager(
        std::optional<std::filesystem::path> directory = std::nullopt,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultValue());
    ~Supertonic3Manager();

    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultValue(),
        std::stop_token stop = {});

    bool isAvailable() const;
    // Downloads what is missing, loads the models and builds the synthesizer; nothing when ready.
    void initialize(std::stop_token stop = {});
    // `maxChunkLength`: characters per chunk, none for the language's default; 0 or less acts as 1.
    // Errors (Supertonic3Error): notInitialized, emptyText, those of the synthesizer, and
    // inferenceFailed (stage "silence") for a silence without a valid sample count.
    Result synthesize(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style,
                      int totalSteps = Supertonic3Constants::defaultTotalSteps,
                      float speed = Supertonic3Constants::defaultSpeed,
                      float silenceDuration = Supertonic3Constants::defaultSilenceDuration,
                      std::optional<int> maxChunkLength = std::nullopt);
    void cleanup();

    std::shared_ptr<Supertonic3ModelStore> store() const;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer() const;

    // Tests: the uniform source of the synthesizers built from now on.
    void setUniformSource(Supertonic3LatentSampler::UniformSource uniforms);

private:
    mutable std::mutex mutex_;
    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const platform::coreml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
    Supertonic3LatentSampler::UniformSource uniforms_;
};

}  // namespace aurelon
