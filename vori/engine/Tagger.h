#pragma once

// How the rule taggers of vori fit together.
//
// A tagger is a pure function from the text of one span to an optional rewrite: no result means
// the span is not of the tagger's class. Taggers keep no state, start no threads and may be called
// from any thread at once; word tables are built once (a function-local static or std::call_once)
// and only read afterwards. The chains in vori/chains/ call the taggers in their fixed orders and
// take the first answer; a chain, not a tagger, consults the custom rules.
//
// Names are kept as the rules name them (snake_case functions inside a namespace per class), so
// every chain entry reads like the rule it stands for. Everything lives under namespace vori.
//
// Layout of a language folder. Each class has one header/source pair named after the class in
// UpperCamelCase; its tests sit beside it in <Class>Test.cpp:
//
//   vori/itn/<lang>/<Class>.h     spoken-to-written, e.g. vori/itn/de/Cardinal.h declares
//                                     namespace vori::itn::de::cardinal {
//                                         std::optional<std::string> parse(std::string_view span);
//                                     }
//   vori/tn/en/<Class>.h          written-to-spoken English, e.g. vori/tn/en/Money.h declares
//                                     namespace vori::tn::en::money { ... parse(std::string_view) }
//
// Spoken-to-written span taggers (SpanTagger below), called by the span chains:
//   en  whitelist punctuation money measure date time electronic decimal fraction ordinal word
//       telephone cardinal  -- with these particular entry points:
//         itn::en::time::parse_with_options(span, bool small_numbers_as_words)
//         itn::en::cardinal::parse_with_reading(span, NumberReader reader)
//         itn::en::cardinal::words_to_number(text)           (a NumberReader)
//         itn::en::cardinal::words_to_number_aviation(text)  (a NumberReader)
//         itn::en::cardinal::single_digit_char(word) -> std::optional<char>
//   de, es  whitelist punctuation time date money measure electronic ordinal fraction decimal
//           cardinal telephone
//   fr      the same classes and word
//
// Spoken-to-written whole-text rewriters (TextRewriter below), called in a fixed order:
//   hi  whitelist money date time measure fraction ordinal decimal cardinal telephone address
//       -- each itn::hi::<class>::process(text)
//   ja  fraction decimal date time ordinal -- itn::ja::<class>::process(text), and
//       itn::ja::cardinal::replace_kanji_numbers(text)
//   zh  whitelist money fraction time decimal date ordinal -- itn::zh::<class>::process(text), and
//       itn::zh::cardinal::replace_zh_numbers(text)
//
// Written-to-spoken English span taggers (SpanTagger), each tn::en::<class>::parse(span):
//   whitelist math roman money measure address date time fraction electronic range telephone
//   ordinal decimal cardinal serial word
//
// Conventions every tagger follows:
//   - The span is UTF-8 and may carry surrounding white space; a tagger trims it itself
//     (vori/engine/Text.h has the helpers). The answer is the rewrite of the whole span.
//   - Numbers read from words are signed 128-bit (i128) for en/de/es/fr and 64-bit for hi/ja/zh,
//     built with the checked helpers of vori/engine/Numbers.h: a value that does not fit is no
//     number, so the tagger declines instead of wrapping around.
//   - Taggers never throw for any input. A chain still contains a stray exception at the library
//     boundary, but it then fails the whole call.
//
// A chain entry is wired in when the class header exists, so a language folder can land one class
// at a time; an absent class simply declines.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "vori/engine/Numbers.h"

namespace vori {

// The rewrite of a whole span, or nothing when the span is not of the tagger's class.
using SpanTagger = std::optional<std::string> (*)(std::string_view span);

// Rewrites every item of its class in a whole text and copies the rest; never fails.
using TextRewriter = std::string (*)(std::string_view text);

// Reads number words into a value, or nothing when the words are not a number (or do not fit).
using NumberReader = std::optional<i128> (*)(std::string_view text);

// The first answer of the taggers in their order, or nothing when every one declines. A null entry
// (a class not built in) declines.
inline std::optional<std::string> first_answer(std::string_view span,
                                               std::initializer_list<SpanTagger> taggers) {
    for (SpanTagger tagger : taggers) {
        if (tagger == nullptr) continue;
        if (auto answer = tagger(span)) return answer;
    }
    return std::nullopt;
}

// The rewriters in their order, each on what the one before it wrote. A null entry is skipped.
inline std::string run_rewriters(std::string text, std::initializer_list<TextRewriter> rewriters) {
    for (TextRewriter rewriter : rewriters) {
        if (rewriter != nullptr) text = rewriter(text);
    }
    return text;
}

// A span chain's answer with the tagger's fixed one-byte score (English chains).
struct ScoredRewrite {
    std::string text;
    std::uint8_t score = 0;
    bool operator==(const ScoredRewrite&) const = default;
};

}  // namespace vori
