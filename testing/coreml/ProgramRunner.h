#pragma once

// Runs a few MIL statements through a real bundle and the real runtime: the inputs' arrays give the
// function's signature, the body and the output names are the test's. Header-only, for suites that
// link platform_coreml.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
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

// The message of the MLModelError `body` throws, "<no error>" when it returns.
template <class F>
std::string errorMessage(F&& body, platform::coreml::MLModelError::Code* code = nullptr) {
    try {
        body();
    } catch (const platform::coreml::MLModelError& e) {
        if (code) *code = e.code();
        return e.what();
    }
    return "<no error>";
}

// Deterministic pseudo-random values in [lo, hi).
inline std::vector<float> randomValues(std::size_t count, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(lo, hi);
    std::vector<float> values(count);
    for (auto& v : values) v = distribution(generator);
    return values;
}

// The values rounded to half precision, as an fp16 tensor holds them.
inline float toHalf(float v) {
    return platform::accelerate::halfBitsToFloat(platform::accelerate::floatToHalfBits(v));
}
inline std::vector<float> toHalf(std::vector<float> values) {
    for (auto& v : values) v = toHalf(v);
    return values;
}

inline std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// Row-major strides of a shape.
inline std::vector<std::int64_t> stridesOf(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t k = shape.size(); k-- > 1;) strides[k - 1] = strides[k] * shape[k];
    return strides;
}

// The element of `values` (of `shape`) that broadcasting maps to `index` of a result of higher or
// equal rank.
inline float broadcastAt(const std::vector<float>& values, const std::vector<std::int64_t>& shape,
                         const std::vector<std::int64_t>& index) {
    const auto strides = stridesOf(shape);
    std::int64_t offset = 0;
    const std::size_t lead = index.size() - shape.size();
    for (std::size_t d = 0; d < shape.size(); ++d)
        offset += (shape[d] == 1 ? 0 : index[lead + d]) * strides[d];
    return values[static_cast<std::size_t>(offset)];
}

// The multi-index of a linear position.
inline std::vector<std::int64_t> indexOf(std::int64_t linear, const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> index(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        index[d] = linear % shape[d];
        linear /= shape[d];
    }
    return index;
}

// A copy of `values` in an array whose rows are padded (strides larger than the shape needs), to
// check that readers honour strides.
inline ArrayPtr makePaddedArray(
    std::vector<std::int64_t> shape, const std::vector<float>& values, std::int64_t padding = 3,
    platform::coreml::MLMultiArrayDataType type = platform::coreml::MLMultiArrayDataType::float32) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    std::int64_t stride = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = stride;
        stride *= shape[k] + (k + 1 == shape.size() ? padding : 0);
    }
    auto array = platform::coreml::MLMultiArray::create(shape, type, strides);
    for (std::size_t k = 0; k < values.size(); ++k) array->setValue(static_cast<std::int64_t>(k), values[k]);
    return array;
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
