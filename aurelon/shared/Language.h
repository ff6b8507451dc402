/*
 * Declares the languages, their scripts and the conversions between a language and its code, which
 * rest on the numeric order of the enumerators.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace aurelon {

enum class Script { latin, cyrillic, greek };

// The language hint the recognisers accept.
enum class Language {
    // The values run from 0 and serve as row numbers in the table of Language.cpp, so a new
    // language needs the same position in both.
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish, finnish,
    hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian, croatian,
    bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

// The size must grow with the enumeration. If it exceeds the number of initialisers, the rest
// silently become value 0, which is english.
inline constexpr std::array<Language, 28> allLanguages = {
    Language::english,   Language::spanish,    Language::french,     Language::german,    Language::italian,
    Language::portuguese, Language::romanian,  Language::dutch,      Language::danish,    Language::swedish,
    Language::finnish,   Language::hungarian,  Language::estonian,   Language::latvian,   Language::lithuanian,
    Language::maltese,   Language::polish,     Language::czech,      Language::slovak,    Language::slovenian,
    Language::croatian,  Language::bosnian,    Language::russian,    Language::ukrainian, Language::belarusian,
    Language::bulgarian, Language::serbian,    Language::greek,
};

// "en", "es", ... (ISO 639-1).
std::string_view rawValue(Language language);
// Exactly the 28 codes, case-sensitive; anything else gives nothing.
std::optional<Language> languageFromRawValue(std::string_view raw);
// One script per language: serbian gives cyrillic, though it is also written in Latin letters.
Script script(Language language);

}  // namespace aurelon
