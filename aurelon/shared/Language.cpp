/*
 * Translates between Language values, their codes and their scripts through one constant table.
 * Going from a language, the table is indexed by the enumerator's value; going from a code, it is
 * scanned until a row matches.
 */
#include "aurelon/shared/Language.h"

namespace aurelon {
namespace {

struct Entry {
    Language language;
    std::string_view code;
    Script script;
};

// Rows must stand in the order of the Language enumerators, because entryFor() goes by position
// and does not compare `language`: russian has the value 22 and must be row 22. A swapped row
// would give wrong codes without any error.
constexpr Entry entries[] = {
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
};

// There is no range check, so `language` must be one of the declared enumerators.
const Entry& entryFor(Language language) { return entries[static_cast<int>(language)]; }

}  // namespace

// The view points into a string literal and stays valid for the whole run.
std::string_view rawValue(Language language) { return entryFor(language).code; }

Script script(Language language) { return entryFor(language).script; }

std::optional<Language> languageFromRawValue(std::string_view raw) {
    // Whole strings are compared, so "en-US" does not match "en".
    for (const auto& entry : entries)
        if (entry.code == raw) return entry.language;
    return std::nullopt;
}

}  // namespace aurelon
