#pragma once

#include <string>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"
#include "aurelon/tts/shared/HalfOpenRange.h"

namespace aurelon {

// The tone changes of MandarinToneSandhi driven by words and their part-of-speech tags, for callers
// that have them: 不 keeps its fourth tone between two equal syllables (是不是), 一 keeps its first
// tone when it is a one-syllable numeral (tag "m"), and third-tone runs are resolved within each word
// and then across the boundary of each pair of neighbouring words.
namespace MandarinToneSandhiPOS {

// Changes the tones in place. `words`: half-open ranges of syllable indices, one per word, in order;
// `tags`: one part-of-speech tag per word. Ranges are clipped to the syllables; a word without a tag
// (tags shorter than words) has none, so it is not a numeral; with no words only the 不 and 一 rules
// apply. At most one syllable is left alone.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
           const std::vector<HalfOpenRange>& words, const std::vector<std::string>& tags);

// The two steps of apply (with the same clipping).
void applyBuYiSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                     const std::vector<HalfOpenRange>& words, const std::vector<std::string>& tags);
void applyThirdToneSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                          const std::vector<HalfOpenRange>& words);

}  // namespace MandarinToneSandhiPOS

}  // namespace aurelon
