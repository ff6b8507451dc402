#include "vori/itn/fr/Decimal.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchDecimalTest, WritesVirguleDecimalsAndScaleAmounts) {
    expect_cases(decimal::parse, {
                                     {"trois virgule quatorze", "3,14"},
                                     {"zéro virgule zéro cinq", "0,05"},
                                     {"moins deux virgule cinq", "-2,5"},
                                     {"mille deux cent trente-quatre virgule cinq", "1 234,5"},
                                     {"un virgule un deux trois quatre", "1,123 4"},
                                     {"un virgule un quatre un cinq neuf", "1,141 59"},
                                     {"deux virgule", kDeclines},
                                     {"virgule", kDeclines},
                                     {"deux virgule chat", kDeclines},
                                     {"deux millions", "2 millions"},
                                     {"un million", "1 million"},
                                     {"trois virgule deux milliards", "3,2 milliards"},
                                     {"deux virgule cinq millions", "2,5 millions"},
                                     {"mille", kDeclines},
                                     {"millions", kDeclines},
                                     {"cinq cent mille", "500 mille"},
                                     {"deux cent mille", "200 mille"},
                                     {"deux mille", "2 mille"},
                                     {"DEUX MILLIONS", "2 MILLIONS"},
                                     {"Trois Milliards", "3 Milliards"},
                                     {"vingt-deux", kDeclines},
                                     {"virgule cinq", ",5"},
                                     {"moins virgule cinq", "-,5"},
                                     {"deux virgule vingt-cinq", "2,25"},
                                 });
}

// The scale word at the end counts only the group before it, so a number that already holds that
// scale or a larger one is no count of it: the span is the cardinal tagger's whole number.
TEST(FrenchDecimalTest, ANumberHoldingALargerScaleIsNoCountOfTheLastScale) {
    expect_cases(decimal::parse, {
                                     {"un million deux cent mille", kDeclines},
                                     {"deux milliards trois cents millions", kDeclines},
                                     {"un milliard deux millions", kDeclines},
                                     // A count below the scale still keeps the scale word.
                                     {"deux mille millions", "2000 millions"},
                                     {"mille milliards", "1000 milliards"},
                                 });
}

TEST(FrenchDecimalTest, ReadsIntegerParts) {
    EXPECT_EQ(decimal::parse_integer_part(" Zéro "), 0);
    EXPECT_EQ(decimal::parse_integer_part("vingt"), 20);
    EXPECT_EQ(decimal::parse_integer_part(""), std::nullopt);
    // A value beyond 64 bits is no integer part here rather than its cut-off low bits.
    EXPECT_EQ(decimal::parse_integer_part("cent trillions"), std::nullopt);
    EXPECT_EQ(decimal::parse_virgule_decimal("virgule"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::fr
