/*
 * Rewrites tones in two passes over the same list: first bu and yi, judged by the syllable after
 * them, then runs of third tones. The first pass writes only tones 2 and 4 over tones 1 and 4, so
 * it neither creates nor breaks a third-tone run.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinToneSandhi.h"

namespace aurelon::MandarinToneSandhi {

void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (std::size_t i = 1; i < syllables.size(); ++i) {
        MandarinPinyinNormalizer::Syllable& previous = syllables[i - 1];
        const std::int64_t tone = syllables[i].tone;
        if (previous.base == "bu" && previous.tone == 4 && tone == 4) {
            previous.tone = 2;
        } else if (previous.base == "yi" && previous.tone == 1) {
            // A neutral tone (5) matches neither branch, so yi keeps its first tone before it.
            if (tone >= 1 && tone <= 3) {
                previous.tone = 4;
            } else if (tone == 4) {
                previous.tone = 2;
            }
        }
    }
    // Every maximal run of two or more third tones keeps the third tone on its last syllable only.
    for (std::size_t i = 0; i < syllables.size();) {
        std::size_t end = i;
        while (end < syllables.size() && syllables[end].tone == 3) ++end;
        if (end == i) {
            ++i;
            continue;
        }
        for (std::size_t k = i; k + 1 < end; ++k) syllables[k].tone = 2;
        i = end;
    }
}

}  // namespace aurelon::MandarinToneSandhi
