#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/coreml/MLMultiArray.h"

namespace platform::coreml {

struct MLPredictionOptions {
    // Arrays the prediction writes named outputs into instead of allocating new ones. Each must have
    // the output's shape and a compatible data type; the returned feature value wraps the very array.
    // An array may also be one of the prediction's inputs: outputs are written after the program ran.
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

}  // namespace platform::coreml
