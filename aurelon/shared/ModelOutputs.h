#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::coreml {
class MLFeatureProvider;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

// The small pieces a recogniser needs around one model prediction: the one-value inputs it sends and
// the checked read of a multi-array output.
struct ModelOutputs {
    ModelOutputs() = delete;

    // The multi-array output `name` of `outputs`. A result without that feature, or with a feature
    // that is not a multi-array, is ASRError::processingFailed "<model> produced no `<name>`", where
    // `model` names the family and the model ("Paraformer decoder").
    static std::shared_ptr<platform::coreml::MLMultiArray> required(
        const platform::coreml::MLFeatureProvider& outputs, const std::string& model,
        const std::string& name);

    // The multi-array output `name` of `outputs`, or null when there is no such feature or it is no
    // multi-array.
    static std::shared_ptr<platform::coreml::MLMultiArray> optionalArray(
        const platform::coreml::MLFeatureProvider& outputs, const std::string& name);

    // A new 32-bit integer array [1] holding `value`.
    static std::shared_ptr<platform::coreml::MLMultiArray> scalarInt32(std::int32_t value);

    // A count, length or id that a model gives as a number of any type, as an integer (truncated
    // toward zero); nothing when it is NaN, infinite or beyond 64 bits, where a cast is undefined.
    static std::optional<std::int64_t> wholeNumber(double value);

    // A shape as the errors about misfit outputs show it: "[1, 128, 512]".
    static std::string shapeText(const std::vector<std::int64_t>& shape);
};

}  // namespace aurelon
