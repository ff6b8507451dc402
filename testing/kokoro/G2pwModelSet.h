#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/coreml/CostLayers.h"

namespace testing::kokoro {

// A g2pW polyphone model for tests: a real bundle with the contract's six inputs and "probs", whose
// scores are a row of a score table picked by the token id at "position_ids", multiplied by
// "phoneme_mask". So a test decides every choice by the table (row = vocab id of the character, one
// column per catalogue label), and a wrong token position or a wrong vocabulary id shows at once.
// Token ids at or past the table's row count make the prediction fail (gather out of range): list a
// marker token in "vocab.txt" after the rows to get a model that fails on that character.
//
//   namespace tk = testing::kokoro;
//   tk::G2pwModelOptions options;
//   options.scores = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 5}};   // id 4 (行): label 1 wins
//   tk::writeG2pwAssets(folder, "[CLS]\n[SEP]\n[PAD]\n[UNK]\n行\n", "行 ㄏㄤˊ\n行 ㄒㄧㄥˊ\n", options);
struct G2pwModelOptions {
    // One row per token id, each with one score per label (NaN and infinities allowed).
    std::vector<std::vector<float>> scores;
    // The number of labels "probs" states; 0: the table's column count.
    std::int64_t labels = 0;
    // The sequence length "input_ids" states (flexible up to it); 0: flexible without a default
    // shape, so the model states no length.
    std::int64_t maxLength = 16;
    // An input left out of the model (empty: all six); any but "input_ids", which the program reads.
    std::string missingInput;
    // The output's name ("logits" makes "probs" missing).
    std::string output = "probs";
    // When set, the program also calls this op, which the runtime does not know.
    std::string unknownOp;
    // Encoder layers of the published model's size run over the sentence before the scores (an
    // embedding of the table's rows, then BERT layers of 768 wide, 12 heads, a feed-forward of 3,072),
    // their result added times zero: the scores stay the table's, the cost becomes a real model's.
    std::int64_t encoderLayers = 0;
    mil::TransformerShape encoderShape{768, 3072, 12};
};

// A small set for tests: vocabulary ids [CLS] 0, [SEP] 1, [PAD] 2, [UNK] 3, 行 4, 得 5, 重 6 and the
// marker 坏 7 (past the table); catalogue labels in code-point order 0 ㄉㄜˊ, 1 ㄉㄞˇ, 2 ㄏㄤˊ,
// 3 ㄒㄧㄥˊ, 4 ㄓㄨㄥˋ, 5 ㄔㄨㄥˊ (行: ㄒㄧㄥˊ ㄏㄤˊ, 得: ㄉㄜˊ ㄉㄞˇ, 重: ㄓㄨㄥˋ ㄔㄨㄥˊ, 坏: ㄏㄤˊ
// ㄒㄧㄥˊ); scores where 行 favours ㄏㄤˊ, 得 ㄉㄞˇ and 重 ㄔㄨㄥˊ, and [UNK] labels 0, 2 and 4.
std::string sampleG2pwVocab();
std::string sampleG2pwCatalogue();
std::vector<std::vector<float>> sampleG2pwScores();

// Writes the bundle (a folder named like "g2pw.mlmodelc").
void writeG2pwModel(const std::filesystem::path& bundle, const G2pwModelOptions& options);

// Writes "g2pw.mlmodelc", "vocab.txt" and "POLYPHONIC_CHARS.txt" into `folder`.
void writeG2pwAssets(const std::filesystem::path& folder, const std::string& vocab, const std::string& catalogue,
                     const G2pwModelOptions& options);

}  // namespace testing::kokoro
