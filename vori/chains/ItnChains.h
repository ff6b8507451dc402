#pragma once

// Spoken-to-written chains: the English span scorer and single-span chain, the German, Spanish and
// French span chains, the whole-text chains of Hindi, Japanese and Chinese, and the dispatch that
// picks a chain and a walk for a language code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vori/engine/Tagger.h"

namespace vori {

struct NormalizeOptions {
    std::optional<std::uint32_t> max_span_tokens;  // absent means 16
    bool aviation_cardinals = false;
    bool second_never_ordinal = false;
    bool small_numbers_as_words = false;
};

inline constexpr std::uint32_t kDefaultMaxSpanTokens = 16;

// The sentence entry of every language.
std::string normalize_sentence_lang_with_options(std::string_view text, std::string_view language,
                                                 const NormalizeOptions& options);

// The English sentence walk with the scorer below and its date check.
std::string normalize_sentence_inner(std::string_view text, std::size_t max_span, bool aviation_cardinals,
                                     bool second_never_ordinal, bool small_numbers_as_words);

// "hi", "ja", "zh": the whole-text chain; "fr", "de", "es": the span walk with the language's chain.
std::string normalize_sentence_with_max_span_lang(std::string_view text, std::string_view language,
                                                  std::size_t max_span);

// The English span scorer: custom rules, then the taggers in their fixed order, with their scores.
std::optional<ScoredRewrite> itn_parse_span(std::string_view span, bool aviation_cardinals,
                                            bool second_never_ordinal, bool small_numbers_as_words);

// The English single-span chain: the first answer for the whole trimmed text, or the trimmed text.
std::string normalize_inner(std::string_view text, bool second_never_ordinal);

std::optional<std::string> try_de_taggers(std::string_view span);
std::optional<std::string> try_es_taggers(std::string_view span);
std::optional<std::string> try_fr_taggers(std::string_view span);

// The whole-text chains of "hi", "ja" and "zh"; any other code gives the trimmed text.
std::string normalize_with_lang(std::string_view text, std::string_view language);
std::string normalize_lang_ja(std::string_view text);
std::string normalize_lang_zh(std::string_view text);
std::string normalize_lang_hi(std::string_view text);

// The Hindi chain runs on decomposed nukta letters (base letter + U+093C); a text written only with
// the precomposed letters gets them back afterwards.
std::string decompose_nukta(std::string_view text);
std::string recompose_nukta(std::string_view text);

}  // namespace vori
