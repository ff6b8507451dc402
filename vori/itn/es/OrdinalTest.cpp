/*
 * Checks the ordinal conversion on whole spans, both those that must be written as digits and
 * those that must stay words, and then with_prefix on its own. Rows go through expect_cases, with
 * kDeclines where parse returns nullopt.
 */
#include "vori/itn/es/Ordinal.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(SpanishOrdinalTest, WritesOrdinalsWithGenderIndicators) {
    // "segundo" alone comes back as a word, yet "(b) segundo" declines, because a prefix switches
    // off the passthrough of short ordinals. "vigésimo y primero" declines since "y" is in neither
    // table.
    expect_cases(ordinal::parse, {
                                     {"décimo", "10.º"},
                                     {"vigésima", "20.ª"},
                                     {"decimoprimer", "11.ᵉʳ"},
                                     {"(a) décimo", "(a) 10.º"},
                                     {"vigésimo primero", "21.º"},
                                     {"vigésima primera", "21.ª"},
                                     {"vigésimo primer", "21.ᵉʳ"},
                                     {"décimo tercero", "13.º"},
                                     {"centésimo vigésimo quinto", "125.º"},
                                     {"primero", "primero"},
                                     {"Primera", "primera"},
                                     {"segundo", "segundo"},
                                     {"(b) segundo", kDeclines},
                                     {"vigésimo y primero", kDeclines},
                                     {"(1", kDeclines},
                                 });
}

// Summing words that form no ordinal writes a number nobody said ("primero primero" is not the
// second); such spans are left as words.
TEST(SpanishOrdinalTest, DeclinesWordsThatFormNoOrdinal) {
    // These rows cover the place rule: after "primero" or "decimotercero" nothing more fits, and
    // after "vigésimo" the next value must be below 10.
    expect_cases(ordinal::parse, {
                                     {"primero primero", kDeclines},
                                     {"primero vigésima", kDeclines},
                                     {"vigésimo trigésimo", kDeclines},
                                     {"decimotercero primero", kDeclines},
                                 });
}

TEST(SpanishOrdinalTest, WithPrefix) {
    // The prefix keeps its parentheses, and one space is added between it and the text.
    EXPECT_EQ(ordinal::with_prefix("(a)", "10.º"), "(a) 10.º");
    EXPECT_EQ(ordinal::with_prefix(std::nullopt, "10.º"), "10.º");
}

}  // namespace
}  // namespace vori::itn::es
