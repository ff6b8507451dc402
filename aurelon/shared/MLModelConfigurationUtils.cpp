/*
 * Builds model configurations for chosen compute units, works out where models are stored, and
 * forwards predictions to the model. Nothing here keeps state.
 */
#include "aurelon/shared/MLModelConfigurationUtils.h"

#include "platform/foundation/Directories.h"

namespace aurelon {

// Sets the compute units alone; other settings keep the defaults of MLModelConfiguration, unlike
// in defaultConfiguration().
platform::coreml::MLModelConfiguration MLModelConfigurationUtils::withComputeUnits(
    platform::coreml::MLComputeUnits computeUnits) {
    platform::coreml::MLModelConfiguration result;
    result.computeUnits = computeUnits;
    return result;
}

platform::coreml::MLModelConfiguration MLModelConfigurationUtils::defaultConfiguration(
    platform::coreml::MLComputeUnits computeUnits) {
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// Only composes the path and does not create the directory. A name of "/repo" gives
// Aurelon/Models/repo, because joining an absolute path would discard everything to its left.
std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(
    const std::optional<std::string>& repoFolderName) {
    std::filesystem::path models =
        platform::foundation::Directories::applicationSupport() / "Aurelon" / "Models";
    // A leading "/" must not replace the whole location.
    if (repoFolderName) return models / std::filesystem::path(*repoFolderName).relative_path();
    return models;
}

std::shared_ptr<platform::coreml::MLFeatureProvider> compatPrediction(
    const platform::coreml::MLModel& model, const platform::coreml::MLFeatureProvider& input,
    const platform::coreml::MLPredictionOptions& options) {
    // The result and any exception of the model pass through unchanged.
    return model.prediction(input, options);
}

}  // namespace aurelon
