#pragma once

#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"

namespace aurelon {

// The tone changes of spoken Mandarin applied to a stretch of syllables: 不 (bu4) before a fourth
// tone becomes bu2; 一 (yi1) becomes yi4 before tones 1 to 3 and yi2 before tone 4; in a run of
// third tones all but the last become second tones. The rules look at the pinyin base only.
namespace MandarinToneSandhi {

// Changes the tones in place; fewer than two syllables are left alone.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

}  // namespace MandarinToneSandhi

}  // namespace aurelon
