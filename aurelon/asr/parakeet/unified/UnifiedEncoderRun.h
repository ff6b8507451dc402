#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "aurelon/asr/parakeet/unified/UnifiedMelExtractor.h"
#include "aurelon/shared/download/FamilyTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

class AppLogger;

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

// Loads a unified encoder bundle, streaming or offline. An 8-bit encoder asked to run on all compute
// units runs on the CPU and Neural Engine instead; any other configuration is used as given. When an
// 8-bit encoder fails to load, the logger gets the advice to use the 16-bit one; the error is passed on.
std::shared_ptr<platform::coreml::MLModel> loadUnifiedEncoder(
    const std::filesystem::path& bundle, UnifiedEncoderPrecision precision,
    platform::coreml::MLModelConfiguration configuration, const AppLogger& logger);
// The configuration of the prediction and joint networks: the CPU only.
platform::coreml::MLModelConfiguration unifiedSmallModelConfiguration();

}  // namespace aurelon
