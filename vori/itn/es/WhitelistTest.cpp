/*
 * Checks two Spanish taggers, one for abbreviations and one for spoken punctuation marks, with
 * kDeclines for spans that must get no answer.
 */
#include "vori/itn/es/Whitelist.h"

#include "vori/itn/de/TaggerCases.h"
#include "vori/itn/es/Punctuation.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(SpanishWhitelistTest, AbbreviatesOnePhrase) {
    // One phrase is replaced per span, so "ustedes y usted" keeps its last word. The full stop
    // after "usted" survives next to the one in "Ud.", hence two dots. "señores" contains "señor"
    // but runs on with a letter, so it declines.
    expect_cases(whitelist::parse, {
                                       {"Estados Unidos", "EE. UU."},
                                       {"los estados unidos", "los EE. UU."},
                                       {"el señor garcía", "el Sr. garcía"},
                                       {"la doctora lópez", "la Dra. lópez"},
                                       {"hola, usted.", "hola, Ud.."},
                                       {"ustedes y usted", "Uds. y usted"},
                                       {"señores", kDeclines},
                                       {"punto final", kDeclines},
                                       {"por ejemplo", "p.ej."},
                                   });
}

TEST(SpanishPunctuationTest, WritesSpokenMarks) {
    // A mark must be the whole span: "punto" is written, but "punto final" and "una coma" decline.
    // Capitals make no difference.
    expect_cases(punctuation::parse, {
                                         {"punto y coma", ";"},
                                         {"punto", "."},
                                         {"punto final", kDeclines},
                                         {"una coma", kDeclines},
                                         {"Signo de Interrogación", "?"},
                                         {"guión", "-"},
                                     });
}

}  // namespace
}  // namespace vori::itn::es
