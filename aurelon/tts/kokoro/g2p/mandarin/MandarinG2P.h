#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinDict.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAnePhonemeChunk.h"

namespace aurelon {

class MandarinG2pwModel;

// Mandarin text to the phoneme string of Kokoro's Mandarin voices ("v1.1-zh" symbols, one group per
// syllable, "/" between word units), with the source character of every pause mark:
//   numbers read aloud → punctuation mapped (，→ ", ") → segments (the user's lexicon longest first,
//   dictionary phrases, HMM words of the remaining runs, single characters) → word separators →
//   ambiguous characters read by the g2pW model → erhua, tone sandhi and symbols per stretch.
//
//   MandarinG2P g2p(dict, hmm, model);
//   KokoroAnePhonemeChunk chunk = g2p.phonemizeTracingPunctuation("你好，世界");
//   // chunk.phonemes "ㄋㄧ2ㄏㄠ3, ㄕ十4ㄐㄝ4", chunk.sources {6: "，"}
//
// Fails only with KokoroAneError::inputProcessingFailed ("(empty input)", or "Mandarin G2P produced
// no phonemes for input '<text>'"); everything else it meets (a failing model, a label or syllable it
// cannot spell) costs a warning of the "MandarinG2P" logger. Immutable apart from the lexicon its
// owner may replace between calls; calls may run on any number of threads.
class MandarinG2P {
public:
    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<const MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    std::string phonemize(std::string_view text) const;
    KokoroAnePhonemeChunk phonemizeTracingPunctuation(std::string_view text) const;
    // The same with another lexicon than the stored one (the engine keeps the user's lexicon itself).
    KokoroAnePhonemeChunk phonemizeTracingPunctuation(std::string_view text,
                                                      const MandarinCustomLexicon& lexicon) const;

    // Whether some scalar is a CJK ideograph or 〇: the texts this converter is meant for.
    static bool looksLikeHanzi(std::string_view text);

    // One character of the normalised text and the input character it came from, if any.
    struct TracedChar {
        std::string character;
        std::optional<std::string> source;
        bool operator==(const TracedChar&) const = default;
    };
    // Full-width and CJK punctuation mapped (，→ ", "), whitespace runs as one space, no space at
    // either end.
    static std::vector<TracedChar> normalizeTracingPunctuation(std::string_view text);

private:
    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<const MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

}  // namespace aurelon
