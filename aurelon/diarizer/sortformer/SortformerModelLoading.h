#pragma once

// Model loading and output reading shared by the two Sortformer model sets.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon::sortformer_detail {

// A compiled bundle (extension "mlmodelc") is loaded as it is; anything else is compiled first into
// a temporary bundle that is removed again once the model is loaded.
std::shared_ptr<platform::coreml::MLModel> loadLocalModel(
    const std::filesystem::path& path, const platform::coreml::MLModelConfiguration& configuration);

// Every element of the output `name` when it is a 32-bit float array; none otherwise.
std::optional<std::vector<float>> float32Output(const platform::coreml::MLFeatureProvider& output,
                                                const std::string& name);
// Every element of the output `name` widened to 32 bits when it is a 16-bit float array.
std::optional<std::vector<float>> float16Output(const platform::coreml::MLFeatureProvider& output,
                                                const std::string& name);
// The first element of the output `name` as an integer when the output exists and is not empty.
std::optional<std::int64_t> firstIntegerOutput(const platform::coreml::MLFeatureProvider& output,
                                               const std::string& name);

// Seconds since `start` on the steady clock.
double secondsSince(std::int64_t startNanoseconds);
std::int64_t steadyNanoseconds();

}  // namespace aurelon::sortformer_detail
