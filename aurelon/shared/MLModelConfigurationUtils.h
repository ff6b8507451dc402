#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

struct MLModelConfigurationUtils {
    MLModelConfigurationUtils() = delete;

    // A new configuration with these compute units that allows low-precision accumulation on the GPU.
    static platform::coreml::MLModelConfiguration defaultConfiguration(
        platform::coreml::MLComputeUnits computeUnits);
    // A new configuration with these compute units and every other setting at its default.
    static platform::coreml::MLModelConfiguration withComputeUnits(
        platform::coreml::MLComputeUnits computeUnits);
    // <application support>/Aurelon/Models, followed by the repository's folder name when one is given
    // (it may name a sub-folder, "a/b"). Builds the location only; creates nothing.
    static std::filesystem::path defaultModelsDirectory(
        const std::optional<std::string>& repoFolderName = std::nullopt);
};

// The one entry point for a prediction; errors of the model pass through unchanged.
std::shared_ptr<platform::coreml::MLFeatureProvider> compatPrediction(
    const platform::coreml::MLModel& model, const platform::coreml::MLFeatureProvider& input,
    const platform::coreml::MLPredictionOptions& options = {});

// A shared, mutable box around a value.
template <class T>
class CoreAIStorage {
public:
    explicit CoreAIStorage(T wrappedValue) : wrappedValue(std::move(wrappedValue)) {}
    T wrappedValue;
};

}  // namespace aurelon
