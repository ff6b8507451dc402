/*
 * Holds the accepted language codes and picks the default chunk limit from the language and the
 * vector estimator. The lists are function-local statics, so the returned references stay valid
 * between calls.
 */
#include "aurelon/tts/supertonic3/Supertonic3Constants.h"

#include <algorithm>

#include "aurelon/tts/supertonic3/Supertonic3Types.h"

namespace aurelon {

const std::vector<std::string>& Supertonic3Constants::availableLanguages() {
    static const std::vector<std::string> codes{
        "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
        "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
    return codes;
}

// The match is exact and case-sensitive: "en" passes, "EN" and "en-US" do not.
bool Supertonic3Constants::isAvailableLanguage(std::string_view code) {
    const auto& codes = availableLanguages();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

const std::vector<std::string>& Supertonic3Constants::cjkLanguages() {
    static const std::vector<std::string> codes{"ko", "ja"};
    return codes;
}

int Supertonic3Constants::defaultMaxChunkLength(std::string_view language,
                                                const Supertonic3VectorEstimator& vectorEstimator) {
    const auto& cjk = cjkLanguages();
    if (std::find(cjk.begin(), cjk.end(), language) != cjk.end()) return maxChunkLengthCJK;
    // Reached only for other languages, so Korean with an int4 estimator still gets 57. An
    // fp16Dynamic estimator skips the 70 limit whatever its quantization reports.
    if (vectorEstimator.kind() != Supertonic3VectorEstimator::Kind::fp16Dynamic &&
        vectorEstimator.quantization() == Supertonic3Quantization::int4)
        return maxChunkLengthLatin;
    return maxChunkLengthLatinLong;
}

}  // namespace aurelon
