/*
 * Checks which spoken amounts the money parser writes with a sign and which it turns down. Three
 * tests run tables of input and expected output through parse with expectTagger, where kDeclines
 * stands for no result. The last calls the number and digit readers directly, so a break there
 * shows apart from the handling of currency words.
 */
#include "vori/itn/en/Money.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::money {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(ItnEnMoney, SpokenAmounts) {
    // Cents fill two places, so a spoken five becomes "05", while digits after "point" stay as
    // said and "point five" gets no leading zero. "two dollar" passes, but "one dollars" and "five
    // cent" do not.
    expectTagger(parse, {
                            {"five dollars", "$5"},
                            {"one dollar", "$1"},
                            {"two dollar", "$2"},
                            {"one dollars", kDeclines},
                            {"twenty five dollars", "$25"},
                            {"fifteen hundred dollars", "$1500"},
                            {"two fifty dollars", "$250"},
                            {"five thousand dollars", "$5000"},
                            {"five dollars and fifty cents", "$5.50"},
                            {"one dollar and five cents", "$1.05"},
                            {"five united states dollars and ten cents", "$5.10"},
                            {"five dollars fifty", "$5.50"},
                            {"five dollars five", "$5.05"},
                            {"twenty cents", "$0.20"},
                            {"one cent", "$0.01"},
                            {"five cent", kDeclines},
                            {"five point two five dollars", "$5.25"},
                            {"point five dollars", "$.5"},
                            {"five point x dollars", kDeclines},
                            {"two million dollars", "$2 million"},
                            {"one point five billion dollars", "$1.5 billion"},
                            {"two MILLION dollars", "$2 MILLION"},
                            {"five million won", "\u20A95 million"},
                            {"three billion yen", "\u00A53 billion"},
                            {"ten trillion yuan", "10 trillion yuan"},
                            {"two point five million yuan", "2.5 million yuan"},
                            {"five thousand won", kDeclines},
                            {"banana dollars", kDeclines},
                        });
}

// The scale word counts only the group said before it: an amount that already holds that scale or a
// larger one is written whole, not as a count of the scale.
TEST(ItnEnMoney, AnAmountHoldingALargerScaleIsNoCountOfTheLastScale) {
    // 3 billion and 500 million add up to 3500000000, while 1000 is below a million and so can
    // still count millions. The yen and won rows are declined instead of being written whole.
    expectTagger(parse, {
                            {"three billion five hundred million dollars", "$3500000000"},
                            {"one trillion two billion dollars", "$1002000000000"},
                            {"one billion two million yen", kDeclines},
                            {"one trillion two billion won", kDeclines},
                            {"one thousand million dollars", "$1000 million"},
                        });
}

TEST(ItnEnMoney, CentsOfAHundredAndMoreAreNotWrittenBehindThePoint) {
    // 150 cents said alone become 1 dollar and 50 cents. Behind a dollar amount, 100 or 200 cents
    // are declined, not carried into the dollars.
    expectTagger(parse, {{"one hundred fifty cents", "$1.50"},
                         {"five dollars and two hundred cents", kDeclines},
                         {"five dollars one hundred", kDeclines}});
}

TEST(ItnEnMoney, Helpers) {
    EXPECT_EQ(parse_decimal_digits("two five"), "25");
    EXPECT_EQ(parse_decimal_digits("oh o zero"), "000");
    // Empty text gives an empty string, which differs from no result.
    EXPECT_EQ(parse_decimal_digits(""), "");
    EXPECT_EQ(parse_decimal_digits("two ten"), std::nullopt);
    EXPECT_EQ(parse_money_number("fifteen hundred"), vori::en::Int128{1500});
    EXPECT_EQ(parse_money_number("two fifty"), vori::en::Int128{250});
    EXPECT_EQ(parse_money_number("twenty five"), vori::en::Int128{25});
}

}  // namespace
}  // namespace vori::itn::en::money
