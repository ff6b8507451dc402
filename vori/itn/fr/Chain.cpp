/*
 * Turns a French text into its written form by trying one reading after another.
 * normalize_single_span asks the given chain about the trimmed text, then about the text without
 * its trailing punctuation, then tries two_word_number, and at last returns the trimmed text. The
 * default chain, try_taggers, offers the span to the taggers in a fixed order.
 */
#include "vori/itn/fr/Chain.h"

#include "vori/engine/Tagger.h"
#include "vori/engine/Text.h"
#include "vori/itn/fr/Cardinal.h"
#include "vori/itn/fr/Date.h"
#include "vori/itn/fr/Decimal.h"
#include "vori/itn/fr/Electronic.h"
#include "vori/itn/fr/Fraction.h"
#include "vori/itn/fr/Measure.h"
#include "vori/itn/fr/Money.h"
#include "vori/itn/fr/Ordinal.h"
#include "vori/itn/fr/Punctuation.h"
#include "vori/itn/fr/Telephone.h"
#include "vori/itn/fr/Time.h"
#include "vori/itn/fr/Whitelist.h"
#include "vori/itn/fr/Word.h"

namespace vori::itn::fr {
namespace {

// An answer counts when it is not empty after trimming and differs from the span.
std::optional<std::string> counted(std::optional<std::string> answer, std::string_view span) {
    // An answer equal to the span counts as none, so the later fallbacks still get their turn.
    if (!answer || words::trim(*answer).empty() || *answer == span) return std::nullopt;
    return answer;
}

}  // namespace

std::optional<std::string> try_taggers(std::string_view span) {
    // The order decides between readings: decimal stands before cardinal, so "deux mille" becomes
    // "2 mille" and not 2000.
    return first_answer(span, {whitelist::parse, punctuation::parse, word::parse, time::parse, date::parse,
                               money::parse, measure::parse, electronic::parse, fraction::parse,
                               ordinal::parse, decimal::parse, cardinal::parse, telephone::parse});
}

std::optional<std::string> two_word_number(std::string_view text) {
    const auto list = words::split_ws(words::trim(text));
    if (list.size() != 2) return std::nullopt;
    auto value = cardinal::words_to_number(words::lower(list[0]));
    // Units stay words, as in the cardinal tagger: "cinq chats" is left alone.
    if (!value || *value <= 9) return std::nullopt;
    return words::to_decimal(*value) + " " + std::string(list[1]);
}

std::string normalize_single_span(std::string_view text, SpanChain chain) {
    const std::string_view trimmed = words::trim(text);
    if (auto answer = counted(chain(trimmed), trimmed)) return *answer;
    std::size_t end = trimmed.size();
    while (end > 0 && is_ascii_punctuation(trimmed[end - 1])) --end;
    if (end < trimmed.size()) {
        const std::string_view body = words::trim(trimmed.substr(0, end));
        // A text of punctuation alone leaves no body to offer to the chain.
        if (!body.empty()) {
            if (auto answer = counted(chain(body), body)) return *answer + std::string(trimmed.substr(end));
        }
    }
    // The trimmed text still has its punctuation here, and it stays on the second word: "trente
    // chats." gives "30 chats.".
    if (auto answer = two_word_number(trimmed)) return *answer;
    return std::string(trimmed);
}

}  // namespace vori::itn::fr
