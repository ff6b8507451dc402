#pragma once

#include <string>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"

namespace aurelon {

// Erhua: a written 儿 (or 兒) after a word that is only the r-colouring of the syllable before it
// (哪儿 is "nar", not "na er"), and the merging of such "er" syllables into their predecessor.
namespace MandarinErhua {

// Whether the last character of `word` is an r-colouring suffix. `preceding`: up to the two
// characters before the word in the same stretch (a one-character word 儿 is judged with them; a
// longer word on its own). Words of the fixed lists decide (胡同儿 always, 女儿 never); otherwise a
// final 儿 is r-colouring, except a lone 儿 with nothing before it.
bool isSuffix(const std::vector<std::string>& word, const std::vector<std::string>& preceding);

// Every "er" syllable marked isErhuaSuffix that follows a syllable other than "er" is removed and
// its predecessor marked erhua. Fewer than two syllables are left alone.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
// The same, keeping one flag per syllable aligned: a removed syllable's flag is dropped, and when it
// was set it moves to the syllable after it (a word separator before a merged "er" goes to the next
// syllable).
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& slashes);

}  // namespace MandarinErhua

}  // namespace aurelon
