/*
 * Checks how spoken Spanish amounts are written, through expect_cases, whose rows pair a span with
 * its expected text or with kDeclines when parse must give no result. Three tests drive
 * money::parse as a whole. The last calls the simple shapes directly, so a failure there points at
 * one shape and not at how parse chooses among them.
 */
#include "vori/itn/es/Money.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// Subunits take two digits, so five centavos after ten pesos give "$10,05" and not "$10,5". A bare
// number after the currency counts as subunits too: "cinco euros cincuenta" is "€5,50". A number
// without a currency and a currency without a number both decline.
TEST(SpanishMoneyTest, WritesAmounts) {
    expect_cases(money::parse, {
                                   {"veinte euros", "€20"},
                                   {"cinco dólares con cincuenta centavos", "$5,50"},
                                   {"dos millones de euros", "€2 millones"},
                                   {"cincuenta céntimos", "€0,50"},
                                   {"veinte euros y treinta euros", "€20 y €30"},
                                   {"dos punto cinco millones de dólares", "$2.5 millones"},
                                   {"mil millones de euros", "€1000 millones"},
                                   {"dos mil dólares", "$2000"},
                                   {"cinco euros y cincuenta céntimos", "€5,50"},
                                   {"diez pesos con cinco centavos", "$10,05"},
                                   {"cinco dólares cincuenta centavos", "$5,50"},
                                   {"cinco euros cincuenta", "€5,50"},
                                   {"dos euros y cincuenta", "€2,50"},
                                   {"veinte pesos mexicanos", "Mex$20"},
                                   {"un dólar", "$1"},
                                   {"cinco centavos", "$0,05"},
                                   {"cinco chones", "₩0,05"},
                                   {"euros", kDeclines},
                                   {"veinte", kDeclines},
                                   {"veinte dólares americanos", "US$20"},
                                   {"veinte dólares", "$20"},
                                   {"veinte pesos", "$20"},
                                   {"cinco euros con cinco", "€5,05"},
                                   {"un millón de euros", "€1 millón"},
                                   {"dos coma cinco millones de euros", kDeclines},
                                   {"veinte quetzales", "q20"},
                               });
}

// The scale word counts only the group said before it: a number that already holds that scale or a
// larger one is not written as a count of it.
TEST(SpanishMoneyTest, ANumberHoldingALargerScaleIsNoCountOfTheLastScale) {
    // "Doscientos mil" is 200000, below a million, so it can count millones. "Un billón" is 10^12,
    // already above a million, so the rows that start with it decline.
    expect_cases(money::parse, {
                                   {"un billón dos millones de euros", kDeclines},
                                   {"un billón doscientos mil millones de dólares", kDeclines},
                                   {"doscientos mil millones de dólares", "$200000 millones"},
                               });
}

// A subunit of a hundred or more is carried into the main amount: "cinco euros con ciento
// cincuenta céntimos" is six euros fifty, not "€5,150".
TEST(SpanishMoneyTest, CarriesLargeSubunitsIntoTheMainAmount) {
    // In the first row 150 céntimos split into 1 euro and 50 céntimos, and 5 + 1 gives 6. The
    // second row has no main amount, so the carry alone supplies the 1. In the third the remainder
    // is 5 and must keep its leading zero.
    expect_cases(money::parse, {
                                   {"cinco euros con ciento cincuenta céntimos", "€6,50"},
                                   {"ciento cincuenta centavos", "$1,50"},
                                   {"cinco euros con ciento cinco", "€6,05"},
                               });
}

TEST(SpanishMoneyTest, SimpleShapes) {
    EXPECT_EQ(money::parse_con_amount("cinco euros con cinco"), "€5,05");
    // What follows "con" must be a number; otherwise the shape declines instead of writing "€5"
    // and losing a word.
    EXPECT_EQ(money::parse_con_amount("cinco euros con nada"), std::nullopt);
    EXPECT_EQ(money::parse_simple("tres pesetas"), "₧3");
    EXPECT_EQ(money::parse_simple("tres colones"), "₡3");
    // A subunit name without a count before it is no amount.
    EXPECT_EQ(money::parse_cents_only("céntimos"), std::nullopt);
    EXPECT_EQ(money::parse_subunit_only("dos chon"), "₩0,02");
}

}  // namespace
}  // namespace vori::itn::es
