#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"

#include <cmath>

#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    // NaN fails the comparison and lands on 0 like any negative value.
    if (!(*value >= 0.0f)) return 0.0f;
    return *value > 1.0f ? 1.0f : *value;
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      minSimilarity(clampedSimilarity(minSimilarity)),
      textLowercased(platform::foundation::unicode::lowercased(this->text)) {}

}  // namespace aurelon
