#pragma once

#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// Sets every element to `value`: one pass over densely stored arrays, element by element (through
// the strides) otherwise.
void resetData(platform::coreml::MLMultiArray& array, double value);
// Copies `source`'s elements into `destination` in logical order: one block move when both have the
// same type, shape and strides and the destination is dense, element by element otherwise. A source
// with fewer elements than the destination is a programming error (std::invalid_argument).
void copyData(platform::coreml::MLMultiArray& destination, const platform::coreml::MLMultiArray& source);
// Touches the first and the last element before a prediction.
void prefetchToNeuralEngine(const platform::coreml::MLMultiArray& array);

}  // namespace aurelon
