#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"

namespace aurelon {

// Syllables spelled in the symbols of Kokoro's Mandarin ("v1.1-zh") vocabulary, and standard
// bopomofo (zhuyin) read back into syllables. The vocabulary writes a syllable as the bopomofo letter
// of its initial, one symbol for its final (a bopomofo letter, ㄭ for the apical vowel after z, c, s,
// or one of 21 ideographs standing for compound finals, such as 中 for -ong), an optional "R" for
// r-colouring and the tone digit: zhong 1 is ㄓ中1, hua 4 with erhua ㄏ穵R4.
// Stateless; the tables are built once, on first use, and never change. Total: any UTF-8 in, an
// absent result for anything the tables cannot spell or read.
namespace MandarinBopomofoMap {

// The symbols of one syllable (`syllable` is a Syllable::base such as "zhong", "lv", "yu"), with the
// tone digit when 1 <= tone <= 5 (other tones add nothing). With `erhua` the syllable gets an "R",
// except that an initial followed by the final "e" turns that final into "er" (ge 4 gives ㄍㄦ4).
// Absent for an empty syllable and for one whose initial or final has no symbol (ng, hm, yo, ê, nue).
std::optional<std::string> encode(std::string_view syllable, std::int64_t tone, bool erhua);

// One syllable written in standard bopomofo with a trailing tone mark (ˊ ˇ ˋ ˙) or tone digit, no
// mark meaning the first tone: ㄓㄨㄥˋ gives zhong 4, ㄌㄩˋ lv 4, ㄓ zhi 1. Absent for anything
// else, such as a leading neutral-tone dot, a bare initial that takes no apical vowel (ㄅ), a Kokoro
// symbol (中, ㄭ) or the first-tone mark ˉ.
std::optional<MandarinPinyinNormalizer::Syllable> decode(std::string_view bopomofo);

// Every character of the initial and final symbols (ㄅ ... ㄙ, ㄚ ... ㄩ, ㄭ and the ideographs of
// compound finals): what the vocabulary spells syllables with, tone digits and "R" aside.
const std::set<std::string>& symbolCharacters();

// The 15 punctuation characters the Mandarin converter lets through into the phoneme string as
// pauses: ; : , . ! ? / — … " ( ) “ ” and the space.
const std::set<std::string>& allowedPunctuation();
// Whether one character is in allowedPunctuation(), under canonical equivalence (so the Greek
// question mark U+037E counts as ";").
bool isAllowedPunctuation(std::string_view character);

// Steps of encode, exposed for their tests:
// The internal final that a syllable written without an initial stands for (yi gives i, wu u, yu v,
// you iou, wei uei, wen uen, yun vn, ...); any other text is returned unchanged.
std::string normalizePinyinForLookup(std::string_view syllable);
// The apical vowel: a final of exactly "i" becomes "ii" after z, c or s and "iii" after zh, ch, sh
// or r.
void sibilantIFix(std::string_view initial, std::string& final);

}  // namespace MandarinBopomofoMap

}  // namespace aurelon
