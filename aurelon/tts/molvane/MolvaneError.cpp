/*
 * Builds the engine's errors and their English messages. The constructor has describe() turn the
 * case and its values into the text passed to the base class, then keeps the same values for the
 * accessors, so message and fields agree.
 */
#include "aurelon/tts/molvane/MolvaneError.h"

#include "aurelon/tts/molvane/MolvaneVoice.h"

namespace aurelon {

// The base class is initialized before the members, so describe() reads `text` and `second` while
// they are still intact; only afterwards are they moved into the fields.
MolvaneError::MolvaneError(Kind kind, std::string text, std::string second, std::int64_t frames,
                           std::int64_t maxFrames)
    : Error(describe(kind, text, second, frames, maxFrames)),
      kind_(kind),
      text_(std::move(text)),
      second_(std::move(second)),
      frames_(frames),
      maxFrames_(maxFrames) {}

MolvaneError MolvaneError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    return {Kind::durationOverflow, {}, {}, frames, maxFrames};
}

// Static, because it runs before the object's own members exist; it may use only its arguments.
std::string MolvaneError::describe(Kind kind, const std::string& text, const std::string& second,
                                   std::int64_t frames, std::int64_t maxFrames) {
    switch (kind) {
        case Kind::downloadFailed:
            return "Molvane model download failed: " + text;
        case Kind::modelFileNotFound:
            return "Molvane model file not found: " + text;
        case Kind::corruptedModel:
            return "Molvane model " + text + " failed to load: " + second;
        case Kind::unsupportedComputeUnits:
            return "Molvane does not support compute units " + text +
                   ": the LSTMs abort on the GPU. Use .cpuOnly or .cpuAndNeuralEngine.";
        case Kind::inputProcessingFailed:
            return "Molvane input processing failed: " + text;
        case Kind::unsupportedVoice: {
            std::string voices;
            // `second` is the version's raw value here. Text that names no version still yields a
            // message, with "?" in place of the list.
            if (const auto version = MolvaneVersion::fromRawValue(second)) {
                // The separator goes before each voice except the first, so two voices a and b
                // read "a, b".
                for (const MolvaneVoice voice : version->voices())
                    voices += (voices.empty() ? "" : ", ") + std::string(voice.rawValue());
            } else {
                voices = "?";
            }
            return "Molvane " + second + " has no voice " + text + "; its voices are " + voices + ".";
        }
        case Kind::durationOverflow:
            // For 4100 frames against a limit of 4000 the text names both numbers, without digit
            // grouping.
            return "Predicted duration " + std::to_string(frames) + " frames exceeds the model limit (" +
                   std::to_string(maxFrames) + "); shorten the input.";
        case Kind::predictionFailed:
            return "Molvane CoreML prediction failed: " + text;
        case Kind::notInitialized:
            return "Molvane backend is not initialized; call initialize() first.";
    }
    // Reached only by a value outside the enumeration, since each listed case returns.
    return {};
}

}  // namespace aurelon
