/*
 * Builds the Chatterbox errors: each factory renders the complete message first, passes it with
 * its kind to the private constructor, and then stores the raw values so that callers can read
 * them without parsing the text. Cases with a detail or a language code fill detail_, the two
 * budget cases fill tokens_ and max_, and what a case does not set keeps its default.
 */
#include "aurelon/tts/chatterbox/ChatterboxError.h"

#include "aurelon/tts/chatterbox/ChatterboxConstants.h"
#include "platform/foundation/DecimalText.h"

namespace aurelon {

namespace {

// Speech tokens per second of audio.
constexpr double kTokensPerSecond = 25.0;

}  // namespace

ChatterboxError::ChatterboxError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}

const std::string& ChatterboxError::supportedLanguageList() {
    // Built once, on the first call, and shared afterwards. C++ makes the initialisation of a
    // local static thread-safe, and the returned reference stays valid for later callers.
    static const std::string list = [] {
        // The set is ordered by plain string comparison, so the list comes out sorted.
        std::string joined;
        for (const auto& code : ChatterboxConstants::supportedLanguages()) {
            // No separator goes before the first code, so "ar" and "da" join to "ar, da" with
            // nothing to trim.
            if (!joined.empty()) joined += ", ";
            joined += code;
        }
        return joined;
    }();
    return list;
}

ChatterboxError ChatterboxError::downloadFailed(std::string detail) {
    ChatterboxError error(Kind::downloadFailed, "Chatterbox download failed: " + detail);
    // The message above has already copied the text, so it can be moved away now; moved earlier,
    // the message would lose it.
    error.detail_ = std::move(detail);
    return error;
}

ChatterboxError ChatterboxError::modelNotFound(std::string detail) {
    ChatterboxError error(Kind::modelNotFound, "Chatterbox model not found: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

ChatterboxError ChatterboxError::malformedAsset(std::string detail) {
    ChatterboxError error(Kind::malformedAsset, "Chatterbox asset is malformed: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

ChatterboxError ChatterboxError::unsupportedLanguage(std::string code) {
    ChatterboxError error(Kind::unsupportedLanguage,
                          "Chatterbox language '" + code +
                              "' is not supported by the Aurelon frontend yet (needs language-specific text "
                              "preprocessing). Supported: " +
                              supportedLanguageList());
    error.detail_ = std::move(code);
    return error;
}

ChatterboxError ChatterboxError::textTooLong(std::int64_t tokens, std::int64_t max) {
    ChatterboxError error(Kind::textTooLong,
                          "Text tokenizes to " + std::to_string(tokens) +
                              " BPE tokens but the usable budget is " + std::to_string(max) +
                              " (the prefill window minus the voice's conditioning); split the text");
    error.tokens_ = tokens;
    error.max_ = max;
    return error;
}

ChatterboxError ChatterboxError::generationTooLong(std::int64_t tokens, std::int64_t max) {
    // The budget is converted to seconds, not the generated count: a max of 466 gives 466 / 25 =
    // 18.64, printed as "18.6".
    const std::string seconds =
        platform::foundation::fixedDecimal(static_cast<double>(max) / kTokensPerSecond, 1);
    ChatterboxError error(
        Kind::generationTooLong,
        "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " +
            std::to_string(max) + " \xE2\x89\x88 " + seconds +
            " s of audio (the flow bucket minus the voice's prompt tokens); split the text or "
            "load ChatterboxNanoOutputCapacity.extended (Nano only)");
    error.tokens_ = tokens;
    error.max_ = max;
    return error;
}

ChatterboxError ChatterboxError::processingFailed(std::string detail) {
    ChatterboxError error(Kind::processingFailed, "Chatterbox synthesis failed: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

}  // namespace aurelon
