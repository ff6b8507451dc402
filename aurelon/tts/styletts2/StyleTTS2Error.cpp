/*
 * Builds the errors of the StyleTTS2 engine and their messages. Each factory fills only the slots
 * its kind uses and leaves the others empty or zero; the private constructor has `describe` turn
 * the slots into the `what()` text and then stores them for the accessors. The message is fixed at
 * construction and is not rebuilt later.
 */
#include "aurelon/tts/styletts2/StyleTTS2Error.h"

#include <algorithm>

#include "aurelon/tts/styletts2/StyleTTS2Constants.h"

namespace aurelon {

// The base class is initialised before the members, so `describe` reads the strings while they are
// still intact; the moves into the members come afterwards. `describe` is static because no member
// exists yet at that point.
StyleTTS2Error::StyleTTS2Error(Kind kind, std::string text, std::string underlying, std::string expected,
                               std::string got, std::int64_t tokenCount, std::int64_t maxLength)
    : Error(describe(kind, text, underlying, expected, got, tokenCount, maxLength)),
      kind_(kind),
      text_(std::move(text)),
      underlying_(std::move(underlying)),
      expected_(std::move(expected)),
      got_(std::move(got)),
      tokenCount_(tokenCount),
      maxLength_(maxLength) {}

StyleTTS2Error StyleTTS2Error::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    return {Kind::textTooLong, {}, {}, {}, {}, tokenCount, maxLength};
}

// `maxLength` is left at its default 0, as the limit in this message comes from the bucket table.
StyleTTS2Error StyleTTS2Error::noBucketAvailable(std::int64_t tokenCount) {
    return {Kind::noBucketAvailable, {}, {}, {}, {}, tokenCount};
}

// The stage travels in the `text` slot, and `underlying` stays empty.
StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    return {Kind::invalidTensorShape, std::move(stage), {}, std::move(expected), std::move(got)};
}

std::string StyleTTS2Error::describe(Kind kind, const std::string& text, const std::string& underlying,
                                     const std::string& expected, const std::string& got,
                                     std::int64_t tokenCount, std::int64_t maxLength) {
    // std::to_string of an integer does not consult the locale.
    switch (kind) {
        case Kind::modelFileNotFound:
            return "StyleTTS2 model file not found: " + text;
        case Kind::corruptedModel:
            return "StyleTTS2 model appears corrupted: " + text + " (" + underlying + ")";
        case Kind::downloadFailed:
            return "StyleTTS2 download failed: " + text;
        case Kind::unsupportedReferenceAudio:
            return "StyleTTS2 reference audio could not be loaded: " + text;
        case Kind::textTooLong:
            return "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " +
                   std::to_string(maxLength) + ".";
        // The braces give `sizes` its own scope; without them the later case labels would jump
        // past its initialisation, which does not compile.
        case Kind::noBucketAvailable: {
            const auto& sizes = StyleTTS2Constants::bucketTokenSizes;
            // Taking the largest entry keeps the message in step with the table: 300 tokens with
            // buckets 64, 128 and 256 gives "(max bucket = 256)".
            return "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                   " tokens (max bucket = " + std::to_string(*std::max_element(sizes.begin(), sizes.end())) +
                   ").";
        }
        case Kind::phonemizationFailed:
            return "StyleTTS2 phonemization failed: " + text;
        case Kind::inferenceFailed:
            return "StyleTTS2 " + text + " inference failed: " + underlying;
        case Kind::invalidTensorShape:
            return "StyleTTS2 " + text + " tensor shape mismatch: expected " + expected + ", got " + got;
        case Kind::notInitialized:
            return "StyleTTS2 manager has not been initialized. Call initialize() first.";
    }
    // Reached only when `kind` holds no listed enumerator; it keeps the function from ending
    // without a return value.
    return "StyleTTS2 manager has not been initialized. Call initialize() first.";
}

}  // namespace aurelon
