/*
 * Reads named arrays out of a prediction result, builds one-value inputs, and turns numbers into
 * integers and shapes into text. The functions keep no state and hand arrays on as shared
 * pointers, without copying elements.
 */
#include "aurelon/shared/ModelOutputs.h"

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/mil/Numbers.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> ModelOutputs::required(const platform::coreml::MLFeatureProvider& outputs,
                                                     const std::string& model, const std::string& name) {
    const auto value = outputs.featureValue(name);
    // The null check must come first, as the second test dereferences the value; both failures
    // give the same error.
    if (!value || !value->multiArrayValue())
        throw ASRError::processingFailed(model + " produced no `" + name + "`");
    return value->multiArrayValue();
}

std::shared_ptr<MLMultiArray> ModelOutputs::optionalArray(const platform::coreml::MLFeatureProvider& outputs,
                                                          const std::string& name) {
    const auto value = outputs.featureValue(name);
    // A null result does not tell a missing feature from one of another kind.
    return value ? value->multiArrayValue() : nullptr;
}

std::shared_ptr<MLMultiArray> ModelOutputs::scalarInt32(std::int32_t value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

std::optional<std::int64_t> ModelOutputs::wholeNumber(double value) {
    return platform::coreml::mil::truncatedWholeNumber(value);
}

std::string ModelOutputs::shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    // The separator goes before each entry but the first, so an empty shape gives "[]".
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

}  // namespace aurelon
