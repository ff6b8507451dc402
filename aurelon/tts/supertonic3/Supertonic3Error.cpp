/*
 * Builds an error's message once, at construction, from its kind and up to three strings. The
 * factories defined here first turn numbers and shapes into text. The order of the strings is an
 * agreement between the factories and describe(), since nothing else labels them.
 */
#include "aurelon/tts/supertonic3/Supertonic3Error.h"

#include "aurelon/tts/supertonic3/Supertonic3Constants.h"

namespace aurelon {

// The base class is initialised before the members, so describe() reads the three strings while
// they are still intact. They are moved into the members only after the message exists.
Supertonic3Error::Supertonic3Error(Kind kind, std::string first, std::string second, std::string third)
    : Error(describe(kind, first, second, third)),
      kind_(kind),
      first_(std::move(first)),
      second_(std::move(second)),
      third_(std::move(third)) {}

// The separator goes before every element but the first: {1, 50} gives "[1, 50]" and an empty list
// gives "[]".
std::string Supertonic3Error::listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text + "]";
}

Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component,
                                                           std::vector<std::int64_t> expected,
                                                           std::vector<std::int64_t> got) {
    // Expected goes second and got third, matching the sentence describe() builds. Swapping them
    // would still compile but report the shapes the wrong way round.
    return Supertonic3Error(Kind::voiceStyleShapeMismatch, std::move(component), listText(expected),
                            listText(got));
}

Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    return Supertonic3Error(Kind::textTooLong, std::to_string(charCount), std::to_string(maxLength));
}

std::string Supertonic3Error::describe(Kind kind, const std::string& first, const std::string& second,
                                       const std::string& third) {
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // without a message.
    switch (kind) {
        case Kind::modelFileNotFound:
            return "Supertonic3 model file not found: " + first;
        case Kind::corruptedModel:
            return "Supertonic3 model appears corrupted: " + first + " (" + second + ")";
        case Kind::downloadFailed:
            return "Supertonic3 download failed: " + first;
        // The braces keep the local string inside this case; without them the later labels would
        // jump past its initialisation, which C++ forbids.
        case Kind::unsupportedLanguage: {
            std::string codes;
            for (const std::string& code : Supertonic3Constants::availableLanguages())
                codes += (codes.empty() ? "" : ", ") + code;
            return "Supertonic3 unsupported language '" + first + "'. Available: " + codes;
        }
        case Kind::voiceStyleLoadFailed:
            return "Supertonic3 voice style load failed at " + first + ": " + second;
        case Kind::voiceStyleShapeMismatch:
            return "Supertonic3 voice style " + first + " shape mismatch: expected " + second + ", got " +
                   third;
        case Kind::unicodeIndexerLoadFailed:
            return "Supertonic3 unicode_indexer.json load failed: " + first;
        case Kind::configLoadFailed:
            return "Supertonic3 tts.json load failed: " + first;
        case Kind::textTooLong:
            return "Supertonic3 input chunk has " + first + " chars; max chunk length is " + second + ".";
        case Kind::inferenceFailed:
            return "Supertonic3 " + first + " inference failed: " + second;
        case Kind::invalidTensorShape:
            return "Supertonic3 " + first + " tensor shape mismatch: expected " + second + ", got " + third;
        case Kind::notInitialized:
            return "Supertonic3 manager has not been initialized. Call initialize() first.";
        case Kind::emptyText:
            return "Supertonic3 received empty text after normalization.";
    }
    // Reached only if the value matches none of the enumerators; the message is then empty.
    return {};
}

}  // namespace aurelon
