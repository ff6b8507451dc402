#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vori::itn::fr {

// The French span chain without its first step: the sentence layer consults the custom rules and
// then calls this, which offers the span to the French taggers in their fixed order and returns
// the first answer, or nothing when every tagger declines.
std::optional<std::string> try_taggers(std::string_view span);

// A span chain: the rewrite of a whole span, or nothing.
using SpanChain = std::optional<std::string> (*)(std::string_view span);

// The two-word fallback of a French text: when the text is exactly two words and the first,
// lower-cased, reads as a number above nine, the number's digits, one space and the second word
// as written ("trente chats" gives "30 chats"). Nothing otherwise.
std::optional<std::string> two_word_number(std::string_view text);

// The whole text as one French span: the chain's answer for the trimmed text; else its answer for
// the text without trailing punctuation, with that punctuation put back; else the two-word
// fallback; else the trimmed text. `chain` is the full span chain (custom rules first); it
// defaults to the taggers alone.
std::string normalize_single_span(std::string_view text, SpanChain chain = try_taggers);

}  // namespace vori::itn::fr
