#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "aurelon/asr/parakeet/unified/UnifiedMelExtractor.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

// One run of a unified encoder (streaming or offline) on a window's features, with its outputs
// checked before anyone reads them.
struct UnifiedEncoding {
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    // Every output that has an array value, by name.
    std::map<std::string, Array> outputs;
    // "encoder", [1, D, T] with D >= 1.
    Array encoded;
    // min(T, the first element of "encoder_length"), never negative.
    std::int64_t validFrames = 0;
};

// Runs the encoder on "mel", "mel_length" and, when given, "prompt_id". A missing "encoder" or
// "encoder_length" is ASRError::processingFailed("Unified encoder failed to produce output"); an
// "encoder" that is not [1, D, T] or an "encoder_length" that is empty or not a finite number is
// processingFailed too, so nothing reads past an array. Prediction errors are passed on.
UnifiedEncoding runUnifiedEncoder(const platform::coreml::MLModel& encoder,
                                  const UnifiedMelExtractor::Features& features,
                                  const UnifiedEncoding::Array& promptIdArray);

}  // namespace aurelon
