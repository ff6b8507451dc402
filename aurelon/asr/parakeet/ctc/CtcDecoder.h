#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aurelon/asr/parakeet/ctc/ARPALanguageModel.h"
#include "aurelon/asr/parakeet/ctc/CtcDPAlgorithm.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// Token id to piece; a piece that begins a word starts with "▁".
using CtcVocabulary = std::unordered_map<int, std::string>;

// ln(e^a + e^b), with minus infinity as the neutral element.
float logAddExp(float a, float b);

// One hypothesis of the prefix beam search.
struct CtcBeam {
    std::vector<int> prefix;              // collapsed token ids, no blanks
    float pBlank = 0;                     // alignments of prefix ending in a blank
    float pNonBlank = 0;                  // alignments of prefix ending in its last token
    float lmScore = 0;                    // language-model and word-bonus score of the completed words
    std::vector<std::string> wordPieces;  // pieces of the word being built, marker removed
    std::optional<std::string> prevWord;  // the last completed word

    float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int> lastToken() const {
        return prefix.empty() ? std::nullopt : std::optional<int>(prefix.back());
    }
};

// The pieces of the ids (unknown ids left out) joined, "▁" turned into spaces, spaces and tabs trimmed.
std::string decodeCtcTokenIds(const std::vector<int>& tokenIds, const CtcVocabulary& vocabulary);

// The best token of every frame, repeats collapsed and blanks dropped. Empty frames are skipped.
std::string ctcGreedyDecode(const CtcLogProbMatrix& logProbs, const CtcVocabulary& vocabulary, int blankId);
// The same over an array of shape [1, frames, vocabulary, ...] of 32-bit floats (only the first batch
// entry is read, through the array's strides); any other array decodes to the empty string.
std::string ctcGreedyDecode(const platform::coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            int blankId);

// CTC prefix beam search; with a language model, each completed word adds
// wordBonus + lmWeight × lm.score(word, previous word). Ids beyond a frame's length count as impossible
// in that frame; negative widths and candidate counts count as 0.
std::string ctcBeamSearch(const CtcLogProbMatrix& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates);
std::string ctcBeamSearch(const platform::coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates);

}  // namespace aurelon
