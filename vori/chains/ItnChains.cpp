/*
 * Turns spoken-form text into written form, choosing the rewriter by language code. Text enters at
 * normalize_sentence_lang_with_options, which sends six codes to their own chains and every other
 * code to the English scorer. English, German, Spanish and French give sentence_walk a scorer that
 * answers for one span at a time, where nullopt means the span is declined; Hindi, Japanese and
 * Chinese rewrite the whole text in one call. Custom rules are asked before the taggers in the
 * span chains, and not at all on the whole-text path here.
 */
#include "vori/chains/ItnChains.h"

#include <array>
#include <initializer_list>

#include "vori/chains/AvailableTaggers.h"
#include "vori/chains/CustomRules.h"
#include "vori/chains/SpanSearch.h"
#include "vori/engine/Text.h"
#include "vori/itn/fr/Chain.h"
#include "vori/itn/hi/Words.h"

namespace vori {
namespace {

constexpr std::array<std::string_view, 13> kSmallNumberWords{"zero", "one",    "two",   "three", "four",
                                                             "five", "six",    "seven", "eight", "nine",
                                                             "ten",  "eleven", "twelve"};

// One word that, trimmed and without trailing ASCII punctuation, is zero to twelve.
bool is_small_number_word(std::string_view word) {
    // "Twelve." matches, but leading punctuation is kept, so "(two" does not. A word made only of
    // punctuation ends up empty and matches nothing.
    std::string_view w = trim(word);
    while (!w.empty() && is_ascii_punctuation(w.back())) w.remove_suffix(1);
    for (std::string_view small : kSmallNumberWords) {
        if (equals_ignoring_ascii_case(w, small)) return true;
    }
    return false;
}

// A null tagger counts as one that declines, so the chains can list every tagger without testing
// for it.
std::optional<std::string> call(SpanTagger tagger, std::string_view span) {
    if (tagger == nullptr) return std::nullopt;
    return tagger(span);
}

// The custom rules first, then the language's own chain.
std::optional<std::string> rules_then(SpanTagger chain, std::string_view span) {
    if (auto rule = custom_rules::parse(span)) return rule;
    return call(chain, span);
}

// Both readings share one parser and differ in how number words are joined: "twenty one thirty" is
// 2130 for aviation, while the plain reader leaves it as 21 and 30. Without the readings compiled
// in, every span is declined.
std::optional<std::string> cardinal_with(std::string_view span, bool aviation) {
#if VORI_ITN_EN_CARDINAL_READINGS
    return itn::en::cardinal::parse_with_reading(
        span, aviation ? &itn::en::cardinal::words_to_number_aviation : &itn::en::cardinal::words_to_number);
#else
    (void)span;
    (void)aviation;
    return std::nullopt;
#endif
}

// The typed pointer lets the macro be nullptr, which could not be called directly.
std::optional<std::string> time_with(std::string_view span, bool small_numbers_as_words) {
    std::optional<std::string> (*tagger)(std::string_view, bool) = VORI_ITN_EN_TIME_WITH_OPTIONS;
    if (tagger == nullptr) return std::nullopt;
    return tagger(span, small_numbers_as_words);
}

// A trimmed, non-empty text without white space inside.
bool is_one_word(std::string_view trimmed) {
    for (std::size_t pos = 0; pos < trimmed.size();) {
        if (is_whitespace(next_code_point(trimmed, pos))) return false;
    }
    return true;
}

// Punctuation is not stripped here, so "second." and "twenty second" do not count.
bool is_exactly_second(std::string_view span) {
    return equals_ignoring_ascii_case(trim(span), "second");
}

std::string rewrite_with(TextRewriter chain, std::string_view text) {
    if (chain == nullptr) return std::string(text);
    return chain(text);
}

}  // namespace

// The first tagger to answer wins. Scores fall from 110 to 70 in call order, so a call that is
// moved needs a new score to keep the two in step.
std::optional<ScoredRewrite> itn_parse_span(std::string_view span, bool aviation_cardinals,
                                            bool second_never_ordinal, bool small_numbers_as_words) {
    const std::string_view trimmed = trim(span);
    if (trimmed.empty()) return std::nullopt;
    const bool oneWord = is_one_word(trimmed);
    // Only a lone word is held back, and only from the cardinal readers: "seven" stays a word,
    // while "seven dollars" still reaches the money tagger and gives "$7".
    const bool small = small_numbers_as_words && oneWord && is_small_number_word(trimmed);
    const auto scored = [](std::optional<std::string> text,
                           std::uint8_t score) -> std::optional<ScoredRewrite> {
        if (!text) return std::nullopt;
        return ScoredRewrite{std::move(*text), score};
    };

    if (auto r = scored(custom_rules::parse(span), 110)) return r;
    if (auto r = scored(call(VORI_ITN_EN_WHITELIST, span), 100)) return r;
    if (auto r = scored(call(VORI_ITN_EN_PUNCTUATION, span), 98)) return r;
    if (auto r = scored(call(VORI_ITN_EN_MONEY, span), 95)) return r;
    if (auto r = scored(call(VORI_ITN_EN_MEASURE, span), 90)) return r;
    // Runs ahead of date and time so that "twenty one thirty" becomes 2130 before either can claim
    // it. Money and measure still come first.
    if (aviation_cardinals && !small) {
        if (auto r = scored(cardinal_with(span, true), 89)) return r;
    }
    if (auto r = scored(call(VORI_ITN_EN_DATE, span), kDateScore)) return r;
    if (auto r = scored(time_with(span, small_numbers_as_words), 85)) return r;
    if (auto r = scored(call(VORI_ITN_EN_ELECTRONIC, span), 82)) return r;
    if (auto r = scored(call(VORI_ITN_EN_DECIMAL, span), 80)) return r;
    if (auto r = scored(call(VORI_ITN_EN_FRACTION, span), 78)) return r;
    // With the option set, a lone "second" skips just this tagger; longer ordinals still reach it.
    if (!(second_never_ordinal && oneWord && is_exactly_second(span))) {
        if (auto r = scored(call(VORI_ITN_EN_ORDINAL, span), 75)) return r;
    }
    // At most one cardinal reader runs per span, since the aviation flag excludes this one.
    if (!aviation_cardinals && !small) {
        if (auto r = scored(cardinal_with(span, false), 70)) return r;
    }
    return std::nullopt;
}

// The order differs from itn_parse_span: time comes before date and money, and the word and
// telephone taggers take part. No scores are needed because there is only one span.
std::string normalize_inner(std::string_view text, bool second_never_ordinal) {
    const std::string_view span = trim(text);
    if (auto r = custom_rules::parse(span)) return *r;
    for (SpanTagger tagger : std::initializer_list<SpanTagger>{VORI_ITN_EN_WHITELIST, VORI_ITN_EN_PUNCTUATION,
                                                               VORI_ITN_EN_WORD}) {
        if (auto r = call(tagger, span)) return *r;
    }
    // Time takes an extra argument and so cannot sit in the SpanTagger lists; its place between
    // them is part of the order.
    if (auto r = time_with(span, false)) return *r;
    for (SpanTagger tagger : std::initializer_list<SpanTagger>{
             VORI_ITN_EN_DATE, VORI_ITN_EN_MONEY, VORI_ITN_EN_MEASURE, VORI_ITN_EN_DECIMAL,
             VORI_ITN_EN_TELEPHONE, VORI_ITN_EN_ELECTRONIC, VORI_ITN_EN_FRACTION}) {
        if (auto r = call(tagger, span)) return *r;
    }
    if (!(second_never_ordinal && is_exactly_second(span))) {
        if (auto r = call(VORI_ITN_EN_ORDINAL, span)) return *r;
    }
    if (auto r = cardinal_with(span, false)) return *r;
    return std::string(span);
}

// The three try functions share a signature so that normalize_sentence_with_max_span_lang can hold
// any of them in one pointer.
std::optional<std::string> try_de_taggers(std::string_view span) {
    return rules_then(VORI_ITN_DE_CHAIN, span);
}

std::optional<std::string> try_es_taggers(std::string_view span) {
    return rules_then(VORI_ITN_ES_CHAIN, span);
}

std::optional<std::string> try_fr_taggers(std::string_view span) {
    return rules_then(VORI_ITN_FR_CHAIN, span);
}

std::string normalize_lang_ja(std::string_view text) {
    return rewrite_with(VORI_ITN_JA_CHAIN, text);
}

std::string normalize_lang_zh(std::string_view text) {
    return rewrite_with(VORI_ITN_ZH_CHAIN, text);
}

std::string decompose_nukta(std::string_view text) {
    return itn::hi::decompose_nukta(text);
}

std::string recompose_nukta(std::string_view text) {
    return itn::hi::compose_nukta(text);
}

std::string normalize_lang_hi(std::string_view text) {
    return rewrite_with(VORI_ITN_HI_CHAIN, text);
}

std::string normalize_with_lang(std::string_view text, std::string_view language) {
    const std::string_view trimmed = trim(text);
    if (language == "hi") return normalize_lang_hi(trimmed);
    if (language == "ja") return normalize_lang_ja(trimmed);
    if (language == "zh") return normalize_lang_zh(trimmed);
    return std::string(trimmed);
}

// The scorer captures the options by reference, so it must not outlive this call.
std::string normalize_sentence_inner(std::string_view text, std::size_t max_span, bool aviation_cardinals,
                                     bool second_never_ordinal, bool small_numbers_as_words) {
    const Scorer scorer = [&](std::string_view span) {
        return itn_parse_span(span, aviation_cardinals, second_never_ordinal, small_numbers_as_words);
    };
    return sentence_walk(text, max_span, scorer, WalkVariant{.unify_quotes = false, .date_check = true});
}

std::string normalize_sentence_with_max_span_lang(std::string_view text, std::string_view language,
                                                  std::size_t max_span) {
    std::optional<std::string> (*chain)(std::string_view) = nullptr;
    if (language == "de") chain = &try_de_taggers;
    if (language == "es") chain = &try_es_taggers;
    if (language == "fr") chain = &try_fr_taggers;
    // A null chain means the language has no span walk, and max_span is then ignored. "en" passed
    // directly here only gets trimmed.
    if (chain == nullptr) return normalize_with_lang(text, language);
    const Scorer scorer = [chain](std::string_view span) -> std::optional<ScoredRewrite> {
        auto text = chain(span);
        if (!text) return std::nullopt;
        // Every answer scores 0, so scores cannot rank one span above another; within a span the
        // chain's own order decides.
        return ScoredRewrite{std::move(*text), 0};
    };
    // Comparing texts would not do, because the walk also tidies spaces: " bonjour   le  monde "
    // changes without any rewrite.
    bool rewritten = false;
    std::string walked = sentence_walk(text, max_span, scorer, WalkVariant{}, &rewritten);
    // French falls back on reading the whole text as one span when the walk found nothing to
    // rewrite: the chain on the whole text and on the text without its closing punctuation, then the
    // two-word form of a number and a word ("trente chats").
    if (language == "fr" && !rewritten) {
        std::string whole = itn::fr::normalize_single_span(text, chain);
        // A result equal to the trimmed input means the fallback read nothing either, so the
        // walk's tidied text is returned. With max_span 1, "deux heures" is out of the walk's
        // reach and becomes "2 h" here.
        if (whole != trim(text)) return whole;
    }
    return walked;
}

std::string normalize_sentence_lang_with_options(std::string_view text, std::string_view language,
                                                 const NormalizeOptions& options) {
    const std::size_t max_span = options.max_span_tokens.value_or(kDefaultMaxSpanTokens);
    // The match is case-sensitive, so "DE" takes the English rules. A language added to the
    // functions above must be listed here too, or it never reaches its chain from this entry. The
    // three English flags have no effect on the listed codes.
    for (std::string_view own : {"fr", "de", "es", "hi", "ja", "zh"}) {
        if (language == own) return normalize_sentence_with_max_span_lang(text, language, max_span);
    }
    return normalize_sentence_inner(text, max_span, options.aviation_cardinals, options.second_never_ordinal,
                                    options.small_numbers_as_words);
}

}  // namespace vori
