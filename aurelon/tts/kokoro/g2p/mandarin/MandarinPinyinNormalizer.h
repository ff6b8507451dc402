#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace aurelon {

// Pinyin syllables read from text: written with a trailing tone digit (the custom lexicon's form) or
// with tone marks on the vowel (the dictionaries' form). Stateless; total: any UTF-8 is accepted
// and bad text gives an absent or unchanged result, never an exception. Characters compare under
// canonical equivalence, so a decomposed "u" + combining macron reads as "ū".
namespace MandarinPinyinNormalizer {

// One syllable of the pipeline.
struct Syllable {
    // Toneless pinyin, lower-case Latin letters, "v" standing for ü (zhong, lv).
    std::string base;
    // 1 to 4 for the four tones, 5 for the neutral tone.
    std::int64_t tone = 5;
    // R-coloured: a following 儿 was merged into it.
    bool erhua = false;
    // An "er" that may be merged into the syllable before it.
    bool isErhuaSuffix = false;

    bool operator==(const Syllable&) const = default;
};

// Letters then one tone digit 1 to 5 ("zhong1", "lü4", "Ma5"); letters are lower-cased and "ü"
// becomes "v". Absent for anything else: no letters, no digit, a digit out of range or inside the
// letters, a letter outside a to z (tone-marked letters included).
std::optional<Syllable> parseDigitForm(std::string_view text);

// A syllable written with tone marks ("zhōng", "lǜ", "ma"): each marked letter becomes its base
// letter and the last marked one sets the tone; without marks the tone is neutral (5). Nothing is
// lower-cased or checked: other characters pass through into the base unchanged.
Syllable normalize(std::string_view text);

}  // namespace MandarinPinyinNormalizer

}  // namespace aurelon
