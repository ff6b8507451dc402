#pragma once

// What every recogniser makes for itself over a multilingual model set, whether it loaded the models
// or adopted a shared set.

#include <cstdint>
#include <optional>

#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManagerImpl.h"

namespace aurelon {

// The window K of a batched joint: dimension 1 of its "encoder_proj" input when the input has a
// multi-array shape of at least two dimensions and that dimension is at least 1; otherwise nothing.
std::optional<std::int64_t> batchedJointWindow(const platform::coreml::MLModel& batched);

// New prediction options (with their own output backings) for every model of the set, and new step
// buffers: the encoder frame [1, D, 1] and projected frame [1, 1, 640] in 32-bit floats, the token
// [1, 1] and token length [1] = 1 in 32-bit integers. A buffer that cannot be made stays null.
void makePerStreamBuffers(NemotronMultilingualModelSet& set);

}  // namespace aurelon
