/*
 * Checks ordinal writing and, on its own, the step that rebuilds cardinal words from a cut stem.
 * The tables pair spoken French with the expected text, and kDeclines marks spans that should give
 * no value. Superscripts carry gender and number, so "premières" and "premiers" end differently,
 * while "ième" words differ just in the plural.
 */
#include "vori/itn/fr/Ordinal.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchOrdinalTest, WritesOrdinalsWithSuperscripts) {
    // "Deuxieme" without its accent is declined, since the ending is compared byte for byte.
    // "Quatre" and "dix" are cardinals and carry no ending. "Premier siècle" is declined because
    // the century form accepts "ième" alone. The large values show that ordinals get no thousands
    // space: 2000000ᵉ. A leading hyphen does not block "premier".
    expect_cases(ordinal::parse, {
                                     {"premier", "1ᵉʳ"},
                                     {"première", "1ʳᵉ"},
                                     {"premiers", "1ᵉʳˢ"},
                                     {"premières", "1ʳᵉˢ"},
                                     {"second", "2ᵈ"},
                                     {"seconde", "2ᵈᵉ"},
                                     {"seconds", "2ᵈˢ"},
                                     {"secondes", "2ᵈᵉˢ"},
                                     {"PREMIÈRE", "1ʳᵉ"},
                                     {"deuxième", "2ᵉ"},
                                     {"troisième", "3ᵉ"},
                                     {"quatrième", "4ᵉ"},
                                     {"cinquième", "5ᵉ"},
                                     {"neuvième", "9ᵉ"},
                                     {"onzième", "11ᵉ"},
                                     {"vingtième", "20ᵉ"},
                                     {"centième", "100ᵉ"},
                                     {"millième", "1000ᵉ"},
                                     {"vingt et unième", "21ᵉ"},
                                     {"vingt-et-unième", "21ᵉ"},
                                     {"dix-septième", "17ᵉ"},
                                     {"soixante-dixième", "70ᵉ"},
                                     {"quatre-vingt-dixième", "90ᵉ"},
                                     {"cinquante-deuxième", "52ᵉ"},
                                     {"deux-millionième", "2000000ᵉ"},
                                     {"troisièmes", "3ᵉˢ"},
                                     {"unième", "1ᵉ"},
                                     {"dix-neuvième siècle", "XIXᵉ siècle"},
                                     {"vingt et unième siècle", "XXIᵉ siècle"},
                                     {"premier siècle", kDeclines},
                                     {"siècle", kDeclines},
                                     {"-premier", "1ᵉʳ"},
                                     {"-seconde", "2ᵈᵉ"},
                                     {"ième", kDeclines},
                                     {"quatre", kDeclines},
                                     {"deuxieme", kDeclines},
                                     {"dix", kDeclines},
                                 });
}

// "vingt premier" names no ordinal; writing it as 20ᵉʳ would change the number that was said.
TEST(FrenchOrdinalTest, DeclinesNumbersBeforePremierAndSecond) {
    // A number in front leaves a prefix that is not empty, and parse then refuses the span rather
    // than dropping or adding the number.
    expect_cases(ordinal::parse, {
                                     {"vingt premier", kDeclines},
                                     {"trois seconde", kDeclines},
                                 });
}

TEST(FrenchOrdinalTest, RebuildsCardinalStems) {
    // Hyphens turn into spaces, and "neuv", "onz", "cinquant" and "mill" regain their cardinal
    // spelling, whereas "trois" has no entry and passes as it is. Empty text gives no value, but
    // "--" comes back unchanged because its parts are all empty.
    EXPECT_EQ(ordinal::reconstruct_cardinal("vingt-et-un"), "vingt et un");
    EXPECT_EQ(ordinal::reconstruct_cardinal("dix-neuv"), "dix neuf");
    EXPECT_EQ(ordinal::reconstruct_cardinal("quatre-vingt-onz"), "quatre vingt onze");
    EXPECT_EQ(ordinal::reconstruct_cardinal("cinquant"), "cinquante");
    EXPECT_EQ(ordinal::reconstruct_cardinal("deux mill"), "deux mille");
    EXPECT_EQ(ordinal::reconstruct_cardinal("trois"), "trois");
    EXPECT_EQ(ordinal::reconstruct_cardinal(""), std::nullopt);
    EXPECT_EQ(ordinal::reconstruct_cardinal("--"), "--");
}

}  // namespace
}  // namespace vori::itn::fr
