#pragma once

#include <optional>
#include <string>
#include <vector>

namespace aurelon {

// One term of a user's custom vocabulary: the spelling to write into transcripts and what helps to
// find it (aliases, token ids of the CTC tokenizer, a similarity floor).
struct CustomVocabularyTerm {
    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<int>> tokenIds = std::nullopt,
                         std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                         std::optional<float> minSimilarity = std::nullopt);

    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int>> tokenIds;
    std::optional<std::vector<int>> ctcTokenIds;
    // Always within [0, 1] when present (clamped on construction; NaN becomes 0).
    std::optional<float> minSimilarity;
    // `text` lower-cased with the locale-independent Unicode mapping.
    std::string textLowercased;

    bool operator==(const CustomVocabularyTerm&) const = default;
};

// A vocabulary with the thresholds that govern boosting.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = 0.5f;
    float minCtcScore = -12.0f;
    float minSimilarity = 0.52f;
    float minCombinedConfidence = 0.54f;
    // Terms with fewer characters (grapheme clusters) than this are not spotted.
    int minTermLength = 3;

    bool operator==(const CustomVocabularyContext&) const = default;
};

}  // namespace aurelon
