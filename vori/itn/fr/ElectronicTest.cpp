/*
 * Runs the address tagger over tables that pair a spoken span with its written form, or with
 * kDeclines where parse must give no result. The cases cover marks and digits, numbers of several
 * words, and spans that reach beyond the address.
 */
#include "vori/itn/fr/Electronic.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// Three ways to say the underscore must give the same address, and capitals are lowered on the
// way. Digits said one by one stay side by side, so "deux zéro" is 20. The last two rows lack a
// word before the at-word and the at-word itself.
TEST(FrenchElectronicTest, WritesAddresses) {
    expect_cases(electronic::parse,
                 {
                     {"contact point ventes arobase exemple point fr", "contact.ventes@exemple.fr"},
                     {"Info Tiret Ventes At Site Point Com", "info-ventes@site.com"},
                     {"bureau deux zéro arobase exemple point fr", "bureau20@exemple.fr"},
                     {"info sous-tiret ventes arobase x point fr", "info_ventes@x.fr"},
                     {"info underscore ventes arobase x point fr", "info_ventes@x.fr"},
                     {"info tiret du bas ventes arobase x point fr", "info_ventes@x.fr"},
                     {"arobase exemple point fr", kDeclines},
                     {"info ventes", kDeclines},
                 });
}

// A number of several words is written as the one number it is, never as a digit among letters
// ("vingt5"); words that make no one number stay words.
TEST(FrenchElectronicTest, ANumberOfSeveralWordsIsOneNumber) {
    // "quatre vingt dix" has to be 90, not 4, 20 and 10. In "vingt cinq deux" the words make no
    // one number, so even "deux", a digit on its own, stays a word. "deux et trois" is two numbers
    // with "et" kept between them as letters. A comma followed by another word declines the span,
    // while a question mark at the very end stays attached to the last word.
    expect_cases(electronic::parse,
                 {
                     {"vingt cinq at exemple point fr", "25@exemple.fr"},
                     {"Bureau Vingt Cinq Arobase Exemple Point FR", "bureau25@exemple.fr"},
                     {"bureau vingt et un arobase exemple point fr", "bureau21@exemple.fr"},
                     {"bureau cent deux arobase exemple point fr", "bureau102@exemple.fr"},
                     {"bureau quatre vingt dix arobase exemple point fr", "bureau90@exemple.fr"},
                     {"bureau deux mille arobase exemple point fr", "bureau2000@exemple.fr"},
                     {"info arobase vingt cinq point fr", "info@25.fr"},
                     {"bureau vingt cinq deux arobase exemple point fr", "bureauvingtcinqdeux@exemple.fr"},
                     {"bureau soixante et onze arobase exemple point fr", "bureausoixanteetonze@exemple.fr"},
                     {"bureau deux et trois arobase exemple point fr", "bureau2et3@exemple.fr"},
                     {"info arobase exemple point fr, merci", kDeclines},
                     {"info arobase exemple point fr?", "info@exemple.fr?"},
                 });
    // Called directly because parse needs words around the at-word. Empty text has no words to
    // convert, so the result is an empty string and not a missing value.
    EXPECT_EQ(electronic::convert_email_part(""), "");
}

// A span that holds words of the sentence before or after the address is no address: the sentence
// walk then offers the shorter span of the address alone.
TEST(FrenchElectronicTest, ASpanThatRunsIntoTheSentenceIsNoAddress) {
    // The place of a number matters: "deux contact" declines, although "bureau deux" in the test
    // above is a valid local part. The same holds after the domain, where "fr deux" declines. A
    // full stop at the end is no further word, so the address is written and keeps it.
    expect_cases(electronic::parse, {
                                        {"écris à contact arobase exemple point fr", kDeclines},
                                        {"à contact arobase exemple point fr", kDeclines},
                                        {"contact arobase exemple point fr merci", kDeclines},
                                        {"info arobase exemple point fr deux", kDeclines},
                                        {"deux contact arobase exemple point fr", kDeclines},
                                        {"vingt cinq bureau at exemple point fr", kDeclines},
                                        {"info arobase exemple point fr.", "info@exemple.fr."},
                                    });
}

}  // namespace
}  // namespace vori::itn::fr
