/*
 * Checks fraction::parse on simple fractions, mixed numbers and the spans where "et" could belong
 * to either. kDeclines marks a span that must give no result.
 */
#include "vori/itn/fr/Fraction.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchFractionTest, WritesFractionsAndMixedNumbers) {
    // "trois quatre-vingt-dixièmes" stays 3/90, which fixes that fractions are not reduced. "trois
    // cinquième" declines for its missing plural, "quart" for its missing numerator. "un et un
    // quart" is mixed because its denominator is singular.
    expect_cases(fraction::parse, {
                                      {"demi", "1/2"},
                                      {"un demi", "1/2"},
                                      {"un tiers", "1/3"},
                                      {"deux tiers", "2/3"},
                                      {"trois quarts", "3/4"},
                                      {"un quart", "1/4"},
                                      {"cinq sixièmes", "5/6"},
                                      {"un centième", "1/100"},
                                      {"sept dix-huitièmes", "7/18"},
                                      {"trois quatre-vingt-dixièmes", "3/90"},
                                      {"trois cinquième", kDeclines},
                                      {"deux troisièmes", kDeclines},
                                      {"un quarts", "1/4"},
                                      {"deux et demi", "2 1/2"},
                                      {"un et un quart", "1 1/4"},
                                      {"deux et trois quarts", "2 3/4"},
                                      {"Trois Quarts", "3/4"},
                                      {"quart", kDeclines},
                                  });
}

// "vingt et un quarts" is twenty-one quarters; the plural shows that "un" belongs to "vingt et
// un", so it is 21/4 and not the mixed number 20 1/4.
TEST(FrenchFractionTest, ReadsTwentyOneQuartersAsOneFraction) {
    // The first two rows differ only in the final "s", which moves "un" from the fraction to the
    // number before it. "trente et une cinquièmes" asks the same of the feminine form: 31 fifths,
    // not 30 and 1/5.
    expect_cases(fraction::parse, {
                                      {"vingt et un quarts", "21/4"},
                                      {"vingt et un quart", "20 1/4"},
                                      {"trente et une cinquièmes", "31/5"},
                                  });
}

}  // namespace
}  // namespace vori::itn::fr
