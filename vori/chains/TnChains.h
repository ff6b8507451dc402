#pragma once

// English written-to-spoken rule chains: the single-span chain of a whole text and the span scorer
// of the sentence walk. Neither consults the custom rules.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vori/engine/Tagger.h"

namespace vori {

// The first answer for the whole trimmed text, or the trimmed text.
std::string tn_normalize(std::string_view text);

// The first tagger that answers, with its score; an empty span gives nothing.
std::optional<ScoredRewrite> tn_parse_span(std::string_view span);

// Every pair of grave accents, left to right, becomes one double quote.
std::string unify_tn_quotes(std::string_view text);

// The written-to-spoken sentence walk; a maximum span below 1 counts as 1.
std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t max_span);

}  // namespace vori
