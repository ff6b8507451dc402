#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace aurelon {

// Hands a text and a language to the text normalisation library's written-to-spoken grammars
// (vori_tn_fst). The Kokoro front ends of Spanish, Japanese, French and Mandarin use it as it is;
// English goes through EnglishTextNormalizer, which adds its own passes around the same call.
struct VoriTextNormalizer {
    VoriTextNormalizer() = delete;

    enum class Language { english, mandarin, japanese, french, spanish, german, hindi };

    // "en", "zh", "ja", "fr", "es", "de", "hi".
    static std::string_view rawValue(Language language);
    // The language of exactly one of those codes (case-sensitive), else nothing.
    static std::optional<Language> language(std::string_view rawValue);

    // The library's rewrite of the text, or the text unchanged when the library returns NULL.
    static std::string normalize(std::string_view text, Language language);
    // The library's rewrite, or nothing when it returns NULL. Ill-formed UTF-8 is passed on with each
    // bad sequence as U+FFFD; a text holding a NUL byte is not passed at all (the library would read
    // only the part before it) and gives nothing.
    static std::optional<std::string> rewrite(std::string_view text, Language language);

    static bool isAvailable() { return true; }
};

}  // namespace aurelon
