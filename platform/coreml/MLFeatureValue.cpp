/*
 * Builds tagged feature values: each factory sets the type tag and the matching field, leaving the
 * other fields at their defaults.
 */
#include "platform/coreml/MLFeatureValue.h"

namespace platform::coreml {

const char* featureTypeName(MLFeatureType type) {
    switch (type) {
        case MLFeatureType::invalid:
            return "Invalid";
        case MLFeatureType::int64:
            return "Int64";
        case MLFeatureType::double_:
            return "Double";
        case MLFeatureType::string:
            return "String";
        case MLFeatureType::image:
            return "Image";
        case MLFeatureType::multiArray:
            return "MultiArray";
        case MLFeatureType::dictionary:
            return "Dictionary";
        case MLFeatureType::sequence:
            return "Sequence";
        case MLFeatureType::state:
            return "State";
    }
    // Reached only by a number cast to the enum that matches no enumerator.
    return "Invalid";
}

// A null array gives an undefined value, so a multiArray tag implies a non-null pointer. The tag
// is declared before array_ and is thus set before the pointer is moved from.
MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> array)
    : type_(array ? MLFeatureType::multiArray : MLFeatureType::invalid), array_(std::move(array)) {}

MLFeatureValue MLFeatureValue::fromInt64(std::int64_t value) {
    MLFeatureValue v;
    v.type_ = MLFeatureType::int64;
    v.int64_ = value;
    // Lets doubleValue() serve integers too; above 2^53 it may be rounded.
    v.double_ = static_cast<double>(value);
    return v;
}

MLFeatureValue MLFeatureValue::fromDouble(double value) {
    MLFeatureValue v;
    v.type_ = MLFeatureType::double_;
    v.double_ = value;
    return v;
}

MLFeatureValue MLFeatureValue::fromString(std::string value) {
    MLFeatureValue v;
    v.type_ = MLFeatureType::string;
    v.string_ = std::move(value);
    return v;
}

}  // namespace platform::coreml
