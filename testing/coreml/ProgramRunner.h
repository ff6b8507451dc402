#pragma once

// Runs a few MIL statements through a real bundle and the real runtime: the inputs' arrays give the
// function's signature, the body and the output names are the test's. Header-only, for suites that
// link platform_coreml.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/coreml/BundleWriter.h"

namespace testing {

using ArrayPtr = std::shared_ptr<platform::coreml::MLMultiArray>;

// A new contiguous array holding `values` (converted to the element type).
inline ArrayPtr makeArray(
    std::vector<std::int64_t> shape, const std::vector<float>& values,
    platform::coreml::MLMultiArrayDataType type = platform::coreml::MLMultiArrayDataType::float32) {
    auto array = platform::coreml::MLMultiArray::create(std::move(shape), type);
    if (static_cast<std::int64_t>(values.size()) != array->count())
        throw std::invalid_argument("value count does not match the shape");
    for (std::size_t k = 0; k < values.size(); ++k) array->setValue(static_cast<std::int64_t>(k), values[k]);
    return array;
}

inline ArrayPtr makeIntArray(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values) {
    std::vector<float> f(values.begin(), values.end());
    return makeArray(std::move(shape), f, platform::coreml::MLMultiArrayDataType::int32);
}

// "tensor<fp32, [2, 3]>" for an array.
inline std::string milType(const platform::coreml::MLMultiArray& array) {
    using platform::coreml::MLMultiArrayDataType;
    const char* element = "fp32";
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
            element = "fp16";
            break;
        case MLMultiArrayDataType::float32:
            element = "fp32";
            break;
        case MLMultiArrayDataType::float64:
            element = "fp32";
            break;
        case MLMultiArrayDataType::int32:
            element = "int32";
            break;
    }
    std::string text = std::string("tensor<") + element + ", [";
    for (std::size_t k = 0; k < array.shape().size(); ++k)
        text += (k ? ", " : "") + std::to_string(array.shape()[k]);
    return text + "]>";
}

class ProgramRunner {
public:
    explicit ProgramRunner(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Weights for the next program ("{{name}}" in the body declares them).
    BundleWriter& weights() { return *writer_; }

    // Writes a bundle whose main function takes `inputs`, runs `body` and returns `outputs`; loads it.
    std::shared_ptr<platform::coreml::MLModel> load(
        const std::string& body, const std::vector<std::string>& outputs,
        const std::vector<std::pair<std::string, ArrayPtr>>& inputs) {
        std::string signature;
        for (const auto& [name, array] : inputs)
            signature += (signature.empty() ? "" : ", ") + milType(*array) + " " + name;
        std::string returned;
        for (const auto& name : outputs) returned += (returned.empty() ? "" : ", ") + name;
        writer_->program("program(1.3)\n{\n    func main<ios18>(" + signature + ") {\n" + body +
                         "\n    } -> (" + returned + ");\n}\n");
        writer_->write();
        auto model = platform::coreml::MLModel::load(writer_->path());
        writer_ = std::make_unique<BundleWriter>(nextPath());
        return model;
    }

    // load() and one prediction.
    std::shared_ptr<platform::coreml::MLFeatureProvider> run(
        const std::string& body, const std::vector<std::string>& outputs,
        const std::vector<std::pair<std::string, ArrayPtr>>& inputs) {
        auto model = load(body, outputs, inputs);
        std::map<std::string, platform::coreml::MLFeatureValue> features;
        for (const auto& [name, array] : inputs) features[name] = platform::coreml::MLFeatureValue(array);
        return model->prediction(platform::coreml::MLDictionaryFeatureProvider(features));
    }

    // The values of one output, in logical order.
    static std::vector<float> values(const platform::coreml::MLFeatureProvider& provider,
                                     const std::string& name) {
        auto value = provider.featureValue(name);
        if (!value || !value->multiArrayValue()) throw std::runtime_error("no output " + name);
        return value->multiArrayValue()->toFloatVector();
    }
    static std::vector<std::int64_t> shape(const platform::coreml::MLFeatureProvider& provider,
                                           const std::string& name) {
        auto value = provider.featureValue(name);
        if (!value || !value->multiArrayValue()) throw std::runtime_error("no output " + name);
        return value->multiArrayValue()->shape();
    }

private:
    std::filesystem::path nextPath() {
        return folder_ / ("Model" + std::to_string(counter_++) + ".mlmodelc");
    }

    std::filesystem::path folder_;
    int counter_ = 0;
    std::unique_ptr<BundleWriter> writer_ = std::make_unique<BundleWriter>(nextPath());
};

}  // namespace testing
