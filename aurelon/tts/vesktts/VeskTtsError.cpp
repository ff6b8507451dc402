/*
 * Builds the engine's exceptions: the private constructor has describe() compose the what() text
 * from the kind and its values, then stores the same values for callers that want them separately.
 */
#include "aurelon/tts/vesktts/VeskTtsError.h"

namespace aurelon {

// The base class is initialised first, so describe() reads text and underlying before they are
// moved into the members. It must not depend on any member, as none exists yet at that point.
VeskTtsError::VeskTtsError(Kind kind, std::string text, std::string underlying, std::int64_t featuresLength,
                           std::int64_t tokensCount)
    : Error(describe(kind, text, underlying, featuresLength, tokensCount)),
      kind_(kind),
      text_(std::move(text)),
      underlying_(std::move(underlying)),
      featuresLength_(featuresLength),
      tokensCount_(tokensCount) {}

VeskTtsError VeskTtsError::degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount) {
    return {Kind::degenerateDuration, {}, {}, featuresLength, tokensCount};
}

std::string VeskTtsError::describe(Kind kind, const std::string& text, const std::string& underlying,
                                   std::int64_t featuresLength, std::int64_t tokensCount) {
    // There is no default label, so a compiler can warn when a new Kind has no message here.
    switch (kind) {
        case Kind::downloadFailed:
            return "VeskTTS model download failed: " + text;
        case Kind::modelFileNotFound:
            return "VeskTTS model file not found: " + text;
        case Kind::corruptedModel:
            return "VeskTTS model " + text + " failed to load: " + underlying;
        case Kind::tokenizerFailed:
            return "VeskTTS tokenizer failure: " + text;
        case Kind::invalidPromptAudio:
            return "VeskTTS prompt audio invalid: " + text;
        case Kind::inputTooLong:
            return "VeskTTS input exceeds the fixed CoreML shape bucket: " + text;
        case Kind::degenerateDuration:
            // std::to_string of an integer does not consult the locale.
            return "VeskTTS duration estimate is degenerate: features length " +
                   std::to_string(featuresLength) + " < token count " + std::to_string(tokensCount) +
                   " yields < 1 frame per token, which would collapse every frame onto the pad slot (prompt "
                   "too short or too many tokens)";
        case Kind::inferenceFailed:
            return "VeskTTS inference failed at " + text + ": " + underlying;
        case Kind::notInitialized:
            return "VeskTTS is not initialized. Call initialize() first.";
    }
    // Reached only by a value outside the enumerators, as each named kind returns above. Without
    // it such a value would run off the end of a function that must return a string.
    return "VeskTTS tokenizer failure: " + text;
}

}  // namespace aurelon
