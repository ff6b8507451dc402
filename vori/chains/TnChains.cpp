/*
 * Runs written English through an ordered list of taggers, where the first answer ends the search.
 * One entry treats the whole trimmed text as a single span; the other hands the span scorer to the
 * sentence walk, which calls it for many candidate spans.
 */
#include "vori/chains/TnChains.h"

#include <initializer_list>
#include <utility>

#include "vori/chains/AvailableTaggers.h"
#include "vori/chains/SpanSearch.h"
#include "vori/engine/Text.h"

namespace vori {
namespace {

struct Scored {
    SpanTagger tagger;
    std::uint8_t score;
};

// The order decides; the scores only travel with the answer (roman numerals come before money and
// fractions before electronic addresses although their scores are lower).
const Scored kSpanChain[] = {
    {VORI_TN_EN_WHITELIST, 100}, {VORI_TN_EN_MATH, 96},    {VORI_TN_EN_ROMAN, 94},
    {VORI_TN_EN_MONEY, 95},      {VORI_TN_EN_MEASURE, 90}, {VORI_TN_EN_ADDRESS, 89},
    {VORI_TN_EN_DATE, 88},       {VORI_TN_EN_TIME, 85},    {VORI_TN_EN_FRACTION, 81},
    {VORI_TN_EN_ELECTRONIC, 82}, {VORI_TN_EN_RANGE, 79},   {VORI_TN_EN_TELEPHONE, 78},
    {VORI_TN_EN_ORDINAL, 75},    {VORI_TN_EN_DECIMAL, 73}, {VORI_TN_EN_CARDINAL, 70},
    {VORI_TN_EN_SERIAL, 65},     {VORI_TN_EN_WORD, 60},
};

}  // namespace

// Unlike the span chain, this list has no address, serial or word tagger.
std::string tn_normalize(std::string_view text) {
    const std::string_view span = trim(text);
    for (SpanTagger tagger : std::initializer_list<SpanTagger>{
             VORI_TN_EN_WHITELIST, VORI_TN_EN_MATH, VORI_TN_EN_ROMAN, VORI_TN_EN_MONEY, VORI_TN_EN_MEASURE,
             VORI_TN_EN_DATE, VORI_TN_EN_TIME, VORI_TN_EN_FRACTION, VORI_TN_EN_ELECTRONIC, VORI_TN_EN_RANGE,
             VORI_TN_EN_TELEPHONE, VORI_TN_EN_ORDINAL, VORI_TN_EN_DECIMAL, VORI_TN_EN_CARDINAL}) {
        // A tagger constant may be null; its place in the order is then skipped.
        if (tagger == nullptr) continue;
        if (auto answer = tagger(span)) return std::move(*answer);
    }
    return std::string(span);
}

std::optional<ScoredRewrite> tn_parse_span(std::string_view span) {
    if (span.empty()) return std::nullopt;
    for (const Scored& entry : kSpanChain) {
        if (entry.tagger == nullptr) continue;
        // An answer equal to the span still ends the chain: no later tagger is asked, and the walk
        // goes on to a shorter span.
        if (auto answer = entry.tagger(span)) return ScoredRewrite{std::move(*answer), entry.score};
    }
    return std::nullopt;
}

// The same replacement the sentence walk makes through its option; tn_normalize leaves grave
// accents as they are.
std::string unify_tn_quotes(std::string_view text) {
    return replace_all(text, "``", "\"");
}

std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t max_span) {
    const Scorer scorer = [](std::string_view span) { return tn_parse_span(span); };
    // The date entry scores 88, the value the walk takes for a date, so this flag alone keeps
    // dates from giving up their last pre-token.
    return sentence_walk(text, max_span, scorer, WalkVariant{.unify_quotes = true, .date_check = false});
}

}  // namespace vori
