#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLMultiArray.h"

namespace platform::coreml {

enum class MLMultiArrayShapeConstraintType : int {
    unspecified = 1,  // exactly the constraint's shape
    enumerated = 2,   // one of a list of shapes
    range = 3,        // each dimension within a closed range
};

struct MLMultiArrayShapeConstraint {
    MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
    // For `range`: the lower and upper bound of each dimension (upper -1 means unbounded).
    std::vector<std::pair<std::int64_t, std::int64_t>> sizeRangeForDimension;
    // For `enumerated`.
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
};

struct MLMultiArrayConstraint {
    // The default shape; empty when the model leaves it open.
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    // Whether an array of this shape satisfies the constraint.
    bool allows(const std::vector<std::int64_t>& candidate) const;
    // The shapes it allows, for messages: "[1, 4]", "one of [2, 3], [5, 3]", "[1, 160...480000]".
    std::string toString() const;
};

struct MLStateConstraint {
    std::vector<std::int64_t> bufferShape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float16;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;
    std::optional<MLStateConstraint> stateConstraint;
};

struct MLModelMetadata {
    std::string author;
    std::string description;
    std::string version;
    std::string license;
    // The creator's own keys and values ("userDefinedMetadata").
    std::map<std::string, std::string> creatorDefined;
};

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
    // Output names in the order the function returns them.
    std::vector<std::string> outputNames;
    MLModelMetadata metadata;
    // The function this description belongs to, and every function of the bundle.
    std::string functionName;
    std::vector<std::string> functionNames;
};

}  // namespace platform::coreml
