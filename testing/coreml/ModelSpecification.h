#pragma once

#include <optional>
#include <string>

namespace testing {

// The model description (a serialized protocol buffer, the model.mlmodel of a package) of an ML
// program given as MIL text: the program with its functions, nested blocks and constants, and the
// model description (inputs, outputs and states per function, shapes and their flexibility, user
// metadata) that the runtime would read from `metadataJson` and the program's signature. Throws
// std::runtime_error for a program the format cannot hold (complex values).
std::string modelSpecification(const std::string& programText,
                               const std::optional<std::string>& metadataJson);

}  // namespace testing
