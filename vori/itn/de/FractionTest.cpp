/*
 * Pins down which spoken fractions are written with a slash and which are declined, first through
 * the full parse and then through the two helpers it is built on.
 */
#include "vori/itn/de/Fraction.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// A denominator in several words is read as a cardinal, but a single word has to be in the table:
// "drei zwei hundertstel" is 3/200, while "drei zweihundertstel" and "ein tausendstel" decline. A
// lone "halb" declines for want of a numerator.
TEST(GermanFractionTest, WritesFractionsAndMixedNumbers) {
    expect_cases(fraction::parse, {
                                      {"drei viertel", "3/4"},
                                      {"ein halb", "1/2"},
                                      {"eine halbe", "1/2"},
                                      {"ein halbes", "1/2"},
                                      {"null drittel", "0/3"},
                                      {"ein zwanzigstel", "1/20"},
                                      {"ein hundertstel", "1/100"},
                                      {"minus ein halb", "-1/2"},
                                      {"zwei ein halb", "2 1/2"},
                                      {"minus zwei ein halb", "-2 1/2"},
                                      {"drei zwei hundertstel", "3/200"},
                                      {"drei zweihundertstel", kDeclines},
                                      {"ein tausendstel", kDeclines},
                                      {"eineinhalb", kDeclines},
                                      {"dreiviertel", kDeclines},
                                      {"halb", kDeclines},
                                      {"drei und ein viertel", kDeclines},
                                  });
}

// The helpers do not change case or trim, so the inputs here are already lower-case.
TEST(GermanFractionTest, ReadsDenominatorWords) {
    EXPECT_EQ(fraction::parse_denominator("viertels"), 4);
    EXPECT_EQ(fraction::parse_denominator("halbem"), 2);
    // 0 is a found value here, unlike the empty result for "tausendstel" below.
    EXPECT_EQ(fraction::parse_denominator("nulltel"), 0);
    EXPECT_EQ(fraction::parse_denominator("tausendstel"), std::nullopt);
    EXPECT_EQ(fraction::parse_simple_fraction("sieben achtel"), "7/8");
    EXPECT_EQ(fraction::parse_simple_fraction("sieben"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::de
