/*
 * Builds the message of a Cadrel failure once, at construction, and keeps the values it was made
 * from for the accessors. The factories in the header choose the kind and fill in just the values
 * that kind uses; describe turns them into the text given to the base class.
 */
#include "aurelon/tts/cadrel/CadrelError.h"

namespace aurelon {

// The base class is initialised before the members, so describe reads text and underlying before
// they are moved from.
CadrelError::CadrelError(Kind kind, std::string text, std::string underlying, std::int64_t frames,
                         std::int64_t maxFrames)
    : Error(describe(kind, text, underlying, frames, maxFrames)),
      kind_(kind),
      text_(std::move(text)),
      underlying_(std::move(underlying)),
      frames_(frames),
      maxFrames_(maxFrames) {}

std::string CadrelError::describe(Kind kind, const std::string& text, const std::string& underlying,
                                  std::int64_t frames, std::int64_t maxFrames) {
    // std::to_string of an integer does not consult the locale.
    switch (kind) {
        case Kind::downloadFailed:
            return "Cadrel model download failed: " + text;
        case Kind::modelFileNotFound:
            return "Cadrel model file not found: " + text;
        case Kind::corruptedModel:
            return "Cadrel model " + text + " failed to load: " + underlying;
        case Kind::phonemizationFailed:
            return "Cadrel phonemization failed: " + text;
        case Kind::inputProcessingFailed:
            return "Cadrel input processing failed: " + text;
        // With frames 2100 and maxFrames 2048 this reads "Predicted duration 2100 frames exceeds
        // the largest bucket (2048); shorten the input chunk."
        case Kind::durationOverflow:
            return "Predicted duration " + std::to_string(frames) + " frames exceeds the largest bucket (" +
                   std::to_string(maxFrames) + "); shorten the input chunk.";
        case Kind::predictionFailed:
            return "Cadrel CoreML prediction failed: " + text;
        case Kind::notInitialized:
            break;
    }
    return "Cadrel backend is not initialized; call initialize() first.";
}

}  // namespace aurelon
