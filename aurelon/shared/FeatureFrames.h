#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// The feature frames a recogniser's preprocessor returns as a [1, frames, width] multi-array, and the
// fixed-size encoder input made from them (Paraformer and SenseVoice share this front end).
struct FeatureFrames {
    FeatureFrames() = delete;

    // Dimension 1 of `features`. Any other shape than [1 or more, frames, width] is
    // ASRError::processingFailed "<owner> output `features` has shape [...]; [1, frames, <width>] is
    // needed", where `owner` names the model ("Paraformer preprocessor").
    static std::int64_t count(const platform::coreml::MLMultiArray& features, std::int64_t width,
                              const std::string& owner);

    // A new 32-bit float array [1, bucket, width] holding the first `frames` frames of `features`
    // (batch 0, read through the array's strides and converted from its data type) and zeros after
    // them. `features` must have passed count() with at least `frames` frames, and frames <= bucket.
    static std::shared_ptr<platform::coreml::MLMultiArray> padded(
        const platform::coreml::MLMultiArray& features, std::int64_t frames, std::int64_t bucket);
};

}  // namespace aurelon
