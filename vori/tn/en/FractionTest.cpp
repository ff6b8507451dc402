/*
 * Runs tables of written fractions through parse and compares each result with the expected words,
 * or with kDeclines where no reading is expected. The first table fixes how the number of parts,
 * the sign, a leading whole number and an ordinal ending shape the words. The second fixes which
 * spellings around the slash are refused.
 */
#include "vori/tn/en/Fraction.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::fraction {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// The denominators 2 and 4 have their own words, "half" and "quarter", while 3, 8 and 20 read as
// ordinals. A denominator of 1 names no part, so "3/1" falls back to "three over one". Ordinal
// letters after the denominator add nothing to the words, in either case.
TEST(TnEnFraction, Fractions) {
    expectTagger(parse, {
                            {"1/2", "one half"},
                            {"3/4", "three quarters"},
                            {"1/3", "one third"},
                            {"2/3", "two thirds"},
                            {"2/2", "two halves"},
                            {"1/8", "one eighth"},
                            {"5/8", "five eighths"},
                            {"3/1", "three over one"},
                            {"1/1", "one over one"},
                            {"1/100", "one one hundredth"},
                            {"2 1/2", "two and a half"},
                            {"2 3/4", "two and three quarters"},
                            {"-2 1/2", "minus two and a half"},
                            {"1 / 2", "one half"},
                            {"1/4th", "one quarter"},
                            {"1/4TH", "one quarter"},
                            {"3/20th", "three twentieths"},
                            // One part is singular whatever its sign; other counts are plural.
                            {"-1/2", "minus one half"},
                            {"-1/3", "minus one third"},
                            {"-1/8", "minus one eighth"},
                            {"-3/4", "minus three quarters"},
                            {"-5/8", "minus five eighths"},
                        });
}

TEST(TnEnFraction, Declines) {
    // The span must be the fraction alone, so a trailing noun as in "1/2 cup" is refused, as is a
    // bare "12" without a slash.
    expectTagger(parse, {{"1/2 cup", kDeclines},
                         {"x/2", kDeclines},
                         {"1/x", kDeclines},
                         {"12", kDeclines},
                         {"1/4st", "one quarter"},
                         {"1/a4th", kDeclines},
                         // A denominator is a count of parts: no sign.
                         {"1/-2", kDeclines},
                         {"-1/-2", kDeclines},
                         {"1/+2", kDeclines},
                         {"1/-2nd", kDeclines}});
}

}  // namespace
}  // namespace vori::tn::en::fraction
