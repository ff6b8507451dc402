/*
 * Checks amounts with currency symbols, refusals and the whole-number wording used for them.
 * Together the tables cover the hundredths, the scale words and letters, the rates and the placing
 * of "and".
 */
#include "vori/tn/en/Money.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::money {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(TnEnMoney, ReadsAmounts) {
    // Up to two significant decimals become hundredths, so "$5.5" and "$5.50" read alike, while
    // "$5.123" is spoken with "point". "US$10" shows the longer prefix taken before "$". Scaled
    // amounts keep the point form: "$1.5m" is "one point five million dollars". "$1,5" reads as
    // fifteen, because commas are removed without regard to grouping.
    expectTagger(parse, {
                            {"$5", "five dollars"},
                            {"$1", "one dollar"},
                            {"$0", "zero dollars"},
                            {"$1,234", "one thousand two hundred and thirty four dollars"},
                            {"$1005", "one thousand and five dollars"},
                            {"$5.50", "five dollars fifty cents"},
                            {"$5.5", "five dollars fifty cents"},
                            {"$5.05", "five dollars five cents"},
                            {"$5.00", "five dollars"},
                            {"$0.01", "one cent"},
                            {"$.50", "fifty cents"},
                            {"$0.00", "zero dollars"},
                            {"$1.01", "one dollar one cent"},
                            {"$5.123", "five point one two three dollars"},
                            {"\u00A31.50", "one pound fifty pence"},
                            {"\u20AC2", "two euros"},
                            {"\u00A5100", "one hundred yen"},
                            {"\u20A93", "three won"},
                            {"US$10", "ten us dollars"},
                            {"$5k", "five thousand dollars"},
                            {"$1.5m", "one point five million dollars"},
                            {"$2 billion", "two billion dollars"},
                            {"US$10 billion", "ten billion us dollars"},
                            {"\u20AC2.5m", "two point five million euros"},
                            {"$15/hr", "fifteen dollars per hour"},
                            {"$5. ", "five dollars"},
                            {"$1,5", "fifteen dollars"},
                            {"$1.5.5k", "one point five five thousand dollars"},
                            {"$5.1230", "five point one two three zero dollars"},
                            {"$.123", "point one two three dollars"},
                            {"$101000", "one hundred one thousand dollars"},
                        });
}

TEST(TnEnMoney, Declines) {
    // The symbol must come first, so "5$" and "5" are refused. "each" is not a known rate, and a
    // rate needs the slash, so "$15 per hour" declines too. The amount of twenty nines doesn't fit
    // in 64 bits.
    expectTagger(parse, {{"$5/each", kDeclines},
                         {"5$", kDeclines},
                         {"$", kDeclines},
                         {"$  ", kDeclines},
                         {"5", kDeclines},
                         {"$1 000", kDeclines},
                         {"$1,000.5k", kDeclines},
                         {"$15 per hour", kDeclines},
                         {"$99999999999999999999", kDeclines}});
}

TEST(TnEnMoney, AmountWords) {
    // Covers each branch: zero and negative values, a number below one thousand, a last group
    // below and above one hundred, and a last group of zero, where no "and" appears.
    EXPECT_EQ(amount_words(0), "zero");
    EXPECT_EQ(amount_words(-5), "minus five");
    EXPECT_EQ(amount_words(105), "one hundred and five");
    EXPECT_EQ(amount_words(1005), "one thousand and five");
    EXPECT_EQ(amount_words(1234), "one thousand two hundred and thirty four");
    EXPECT_EQ(amount_words(101000), "one hundred one thousand");
}

}  // namespace
}  // namespace vori::tn::en::money
