#include "vori/itn/de/Money.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(GermanMoneyTest, WritesAmounts) {
    expect_cases(money::parse, {
                                   {"fünf euro", "€5"},
                                   {"zehn dollars", "$10"},
                                   {"drei pfund", "£3"},
                                   {"fünfeuro", kDeclines},
                                   {"hundert euro", kDeclines},
                                   {"einhundert euro", "€100"},
                                   {"fünf euro fünfzig", "€5,50"},
                                   {"fünf euro und fünfzig cent", "€5,50"},
                                   {"fünf euro fünfzig cent", "€5,50"},
                                   {"fünf euro und zwanzig cent", "€5,20"},
                                   {"fünf euro zwanzig cent", "€5,20"},
                                   {"zwei dollar fünfzig", "$2,50"},
                                   {"fünf euro fünf", "€5,05"},
                                   {"zwanzig cent", "€0,20"},
                                   {"fünf pence", "£0,05"},
                                   {"hundertfünfzig cent", "150 cent"},
                                   {"fünf komma neun neun euro", "€5,99"},
                                   {"fünf komma neunundneunzig euro", kDeclines},
                                   {"fünf millionen euro", "€5 millionen"},
                                   {"zwei komma fünf millionen dollar", "$2,5 millionen"},
                                   {"zwei komma fünf milliarden dollar", "$2,5 milliarden"},
                                   {"hundert millionen euro", "€100000000"},
                                   {"fünf euro und hundertfünfzig cent", "€5 und 150 cent"},
                                   {"Zehn Pfund", "£10"},
                               });
}

// The scale word counts only the group said before it: a number that already holds that scale or a
// larger one is not written as a count of it, but as the whole amount.
TEST(GermanMoneyTest, ANumberHoldingALargerScaleIsNoCountOfTheLastScale) {
    expect_cases(money::parse, {
                                   {"eine milliarde zwei millionen euro", "€1002000000"},
                                   {"drei milliarden fünfhundert millionen dollar", "$3500000000"},
                                   {"fünfhundert millionen euro", "€500 millionen"},
                               });
}

// A subunit of a hundred or more after the comma would write a different amount ("€5,150" reads
// as five euros fifteen); it is carried into the main amount instead.
TEST(GermanMoneyTest, CarriesLargeSubunitsIntoTheMainAmount) {
    expect_cases(money::parse, {
                                   {"fünf euro hundertfünfzig cent", "€6,50"},
                                   {"zwei dollar hundertfünf", "$3,05"},
                               });
}

TEST(GermanMoneyTest, HelperShapes) {
    EXPECT_EQ(money::parse_decimal_digits("neun null eins"), "901");
    EXPECT_EQ(money::parse_decimal_digits("neun zehn"), std::nullopt);
    EXPECT_EQ(money::parse_decimal_digits(""), std::nullopt);
    EXPECT_EQ(money::parse_simple_money("drei pfund"), "£3");
    EXPECT_EQ(money::parse_cents_only("fünf cents"), "€0,05");
    EXPECT_EQ(money::parse_cents_only("cent"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::de
