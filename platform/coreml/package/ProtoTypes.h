#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/coreml/mil/Program.h"

// Element types between programs in memory and their protocol buffer form (the DataType codes of a
// package's program, and elements stored as raw bytes).
namespace platform::coreml::package {

// The element type of a DataType code; nothing for an unknown code.
std::optional<mil::DType> dtypeForCode(int code);
// The DataType code of an element type; 0 for one the format has no code for.
int codeForDType(mil::DType type);

// Bits per element when a tensor value stores its elements as raw little-endian bytes (sub-byte
// types packed least significant bits first); 0 for strings.
int storedBits(mil::DType type);
// Element `index` of such bytes, as a number.
double storedElement(const std::uint8_t* bytes, std::size_t index, mil::DType type);
// Appends `value` as element `index` of such bytes (which must hold the elements before it).
void appendStoredElement(std::string& bytes, std::size_t index, mil::DType type, double value);

}  // namespace platform::coreml::package
