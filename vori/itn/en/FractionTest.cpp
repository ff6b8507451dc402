/*
 * Checks the written form of spoken fractions and the spans that parse must decline, through one
 * table of spoken and expected texts.
 */
#include "vori/itn/en/Fraction.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::fraction {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// The accepted rows cover hyphens, capitals, mixed numbers and fractions left unreduced. The
// declined rows each break one rule: a singular after two, a zero numerator, "hundredth" without
// its "s", "a" as a numerator, or a last word such as "second" that names no denominator.
TEST(ItnEnFraction, SpokenFractions) {
    expectTagger(parse, {
                            {"one half", "1/2"},
                            {"one third", "1/3"},
                            {"three quarters", "3/4"},
                            {"two thirds", "2/3"},
                            {"five sixths", "5/6"},
                            {"two third", kDeclines},
                            {"zero thirds", kDeclines},
                            {"one hundredth", kDeclines},
                            {"five hundredths", "5/100"},
                            {"three thousandths", "3/1000"},
                            {"two and three quarters", "2 3/4"},
                            {"three and one half", "3 1/2"},
                            {"three and a half", kDeclines},
                            {"twenty-one fortieths", "21/40"},
                            {"half", kDeclines},
                            {"one second", kDeclines},
                            {"seventy sevenths", "70/7"},
                            {"Two Fifths", "2/5"},
                            {"two and three", kDeclines},
                        });
}

}  // namespace
}  // namespace vori::itn::en::fraction
