/*
 * Pins down how spoken French amounts are written, as pairs of spoken words and expected text,
 * with kDeclines where parse should give no value. The cases cover three written shapes: digits
 * with a symbol after them, cents as two decimals, and a scale word that stays in words before
 * "de" or "d'". They also fix when two numbers in one span are joined, carried or refused. The
 * last test calls parse_money_number directly, without a currency.
 */
#include "vori/itn/fr/Money.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchMoneyTest, WritesAmounts) {
    // Cents are padded to two digits ("cinq centimes" is 0,05), while a spoken decimal keeps its
    // own length ("deux virgule cinq" stays 2,5). Without "de" the scale is multiplied out, so
    // "deux millions euros" gives 2 000 000. Kept words retain their letter case and their kind of
    // apostrophe.
    expect_cases(money::parse, {
                                   {"un euro", "1 €"},
                                   {"deux euros", "2 €"},
                                   {"mille euros", "1 000 €"},
                                   {"deux millions euros", "2 000 000 €"},
                                   {"deux euros cinquante", "2,50 €"},
                                   {"deux euros et cinquante centimes", "2,50 €"},
                                   {"deux euros et cinq centimes", "2,05 €"},
                                   {"deux euros et cinquante", "2,50 €"},
                                   {"cinquante centimes", "0,50 €"},
                                   {"cinq centimes", "0,05 €"},
                                   {"dix pence", "0,10 £"},
                                   {"cent centimes", kDeclines},
                                   {"cinq francs suisses", "5 CHF"},
                                   {"cent yens", "100 ¥"},
                                   {"trois wons", "3 ₩"},
                                   {"vingt dollars", "20 $"},
                                   {"deux virgule cinq euros", "2,5 €"},
                                   {"deux millions d'euros", "2 millions d'euros"},
                                   {"deux millions d\u2019euros", "2 millions d\u2019euros"},
                                   {"deux-millions d'euros", "2 millions d'euros"},
                                   {"Trois Milliards De Dollars", "3 Milliards De Dollars"},
                                   {"Deux-Millions D'Euros", "2 Millions D'Euros"},
                                   {"deux millions de dollars pour Marie", kDeclines},
                                   {"deux millions d'", kDeclines},
                                   {"euros", kDeclines},
                                   {"beaucoup d'euros", kDeclines},
                               });
}

// The scale word counts only the group said before it: a number that already holds that scale or a
// larger one is not written as a count of it.
TEST(FrenchMoneyTest, ANumberHoldingALargerScaleIsNoCountOfTheLastScale) {
    // Reading "deux milliards trois cents" as the count would give 2 000 000 300 millions. "Deux
    // mille" passes because a thousand is smaller than a million.
    expect_cases(money::parse, {
                                   {"deux milliards trois cents millions de personnes", kDeclines},
                                   {"un milliard deux millions d'euros", kDeclines},
                                   {"deux mille millions d'euros", "2 000 millions d'euros"},
                                   {"deux virgule cinq milliards d'euros", "2,5 milliards d'euros"},
                               });
}

// Cents of a hundred or more are carried: "deux euros cent vingt" is 3,20 €, not 2,120 €.
TEST(FrenchMoneyTest, CarriesLargeSubunitsIntoTheMainAmount) {
    // 120 cents are one euro and 20 cents, so 2 becomes 3; 105 cents leave 5, padded to 05. An
    // amount that already has a decimal part takes no cents after it, as both would claim the same
    // places.
    expect_cases(money::parse, {
                                   {"deux euros cent vingt", "3,20 €"},
                                   {"deux euros et cent cinq centimes", "3,05 €"},
                                   {"deux virgule cinq euros cinquante", kDeclines},
                               });
}

TEST(FrenchMoneyTest, WritesOneAmount) {
    // Surrounding white space is accepted, but empty text is no zero.
    EXPECT_EQ(money::parse_money_number(" deux mille "), "2 000");
    EXPECT_EQ(money::parse_money_number("zéro"), "0");
    EXPECT_EQ(money::parse_money_number("deux virgule cinq"), "2,5");
    EXPECT_EQ(money::parse_money_number(""), std::nullopt);
    EXPECT_EQ(money::parse_money_number("chat"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::fr
