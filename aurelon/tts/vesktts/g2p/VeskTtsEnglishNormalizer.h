#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::foundation {
class Regex;
}

namespace aurelon {

// Rewrites written English into speakable words for the VeskTts front end, in three stages that the
// front end runs in order: typographic and full-width punctuation to ASCII, twenty abbreviations,
// then numbers, money, fractions, decimals, percentages and ordinals as words. Every operation is
// pure and may run on any thread; the expressions are built once.
struct VeskTtsEnglishNormalizer {
    static std::string mapPunctuations(std::string_view text);

    // The (pattern, expansion) pairs in the order they are applied: whole words, any case.
    static const std::vector<std::pair<platform::foundation::Regex, std::string>>& abbreviations();
    static std::string expandAbbreviations(std::string_view text);

    static std::string normalizeNumbers(std::string_view text);

    // 42 reads "forty-two", 3500 "three thousand, five hundred".
    static std::string cardinalWords(std::int64_t n);
    // "21st" reads "twenty-first"; text without leading digits that fit comes back unchanged.
    static std::string ordinalWords(std::string_view text);
    // The last word of a number's words made ordinal: "one hundred" becomes "one hundredth".
    static std::string ordinalize(std::string_view words);
};

}  // namespace aurelon
