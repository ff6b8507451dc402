/*
 * Holds the two language code lists as function-local statics, built once on first call and
 * returned by reference, so callers share one set that lives until static destruction.
 */
#include "aurelon/tts/chatterbox/ChatterboxConstants.h"

namespace aurelon {

const std::set<std::string>& ChatterboxConstants::supportedLanguages() {
    static const std::set<std::string> codes = {"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                                                "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
    return codes;
}

const std::set<std::string>& ChatterboxConstants::unsupportedLanguages() {
    static const std::set<std::string> codes = {"zh", "ja", "he", "ko", "ru"};
    return codes;
}

}  // namespace aurelon
