#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/coreml/MLMultiArray.h"

namespace platform::coreml {

// Kinds of feature a model takes or returns. The raw values are the platform's.
enum class MLFeatureType : int {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    image = 4,
    multiArray = 5,
    dictionary = 6,
    sequence = 7,
    state = 8,
};

const char* featureTypeName(MLFeatureType type);

// One named input or output: a number, a text or a multi-array. A feature value holding a multi-array
// shares the array (it does not copy it), so memory written into the array after the value was made
// is what a prediction reads.
class MLFeatureValue {
public:
    MLFeatureValue() = default;  // undefined
    explicit MLFeatureValue(std::shared_ptr<MLMultiArray> array);
    static MLFeatureValue fromInt64(std::int64_t value);
    static MLFeatureValue fromDouble(double value);
    static MLFeatureValue fromString(std::string value);
    static MLFeatureValue fromMultiArray(std::shared_ptr<MLMultiArray> array) {
        return MLFeatureValue(std::move(array));
    }

    MLFeatureType type() const { return type_; }
    bool isUndefined() const { return type_ == MLFeatureType::invalid; }
    std::int64_t int64Value() const { return int64_; }
    double doubleValue() const { return double_; }
    const std::string& stringValue() const { return string_; }
    // The array, or null when the value is not a multi-array.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const { return array_; }

private:
    MLFeatureType type_ = MLFeatureType::invalid;
    std::int64_t int64_ = 0;
    double double_ = 0;
    std::string string_;
    std::shared_ptr<MLMultiArray> array_;
};

}  // namespace platform::coreml
