/*
 * Checks quantity readings, refusals and comma removal. The tables cover the four written forms,
 * the choice between singular and plural, and the size limits of whole and decimal numbers.
 */
#include "vori/tn/en/Measure.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::measure {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(TnEnMeasure, NumbersWithUnits) {
    // Singular appears for 1 and -1 alone; 0, "1.0" and "1 Million" take the plural. "5kg" works
    // without a space because its key has two letters. "1995 s" is read because its last digit is
    // not 0. Hertz-like units aside, "psi" shows a unit spelled out the same way for one and many.
    expectTagger(parse, {
                            {"5 km", "five kilometers"},
                            {"1 km", "one kilometer"},
                            {"-1 km", "minus one kilometer"},
                            {"0 km", "zero kilometers"},
                            {"105 kg", "one hundred and five kilograms"},
                            {"1,500 m", "one thousand five hundred meters"},
                            {"5kg", "five kilograms"},
                            {"5 m", "five meters"},
                            {"100%", "one hundred percent"},
                            {"37\u00B0C", "thirty seven degrees Celsius"},
                            {"5 C", "five degrees Celsius"},
                            {"-5 \u00B0C", "minus five degrees Celsius"},
                            {"2.5 kg", "two point five kilograms"},
                            {"1.0 km", "one point zero kilometers"},
                            {".5 km", "zero point five kilometers"},
                            {"5 sq ft", "five square feet"},
                            {"2 million km", "two million kilometers"},
                            {"1 Million km", "one million kilometers"},
                            {"1995 s", "one thousand nine hundred and ninety five seconds"},
                            {"60 km/h", "sixty kilometers per hour"},
                            {"10 m\u00B3", "ten cubic meters"},
                            {"5 psi", "five p s i"},
                            {"3 GB", "three gigabytes"},
                        });
}

TEST(TnEnMeasure, SuffixesDimensionsAndPerForms) {
    // The suffix after a decimal stays as written, "inch" and not "inches", while "X" is lowered
    // to "x". "5 km/s" is not a table key, so it is put together from "km" and "s", whereas
    // "100/s" has a bare number before the slash.
    expectTagger(parse, {
                            {"2.5-inch", "two point five inch"},
                            {"1.5x", "one point five x"},
                            {"1.5X", "one point five x"},
                            {"3x4 m2", "three by four square meters"},
                            {"10X20 km\u00B2", "ten by twenty square kilometers"},
                            {"5 km/s", "five kilometers per second"},
                            {"100/s", "one hundred per second"},
                        });
}

TEST(TnEnMeasure, Declines) {
    // "5m" lacks the space a one-letter unit needs, and "2-inch" and "2x" lack the point the
    // suffix form needs. "5 m2" has a known area unit but no second side. The last two rows sit
    // just past the limits: 2^128 for a whole number and 2^63 for the whole part of a decimal.
    expectTagger(parse, {{"5m", kDeclines},
                         {"1.2.3 km", kDeclines},
                         {"+5 km", kDeclines},
                         {"1990 s", kDeclines},
                         {"2-inch", kDeclines},
                         {"2x", kDeclines},
                         {"3 x 4 m2", kDeclines},
                         {"5 m2", kDeclines},
                         {"5 km/furlong", kDeclines},
                         {"km", kDeclines},
                         {"", kDeclines},
                         {"5 apples", kDeclines},
                         {"340282366920938463463374607431768211456 km", kDeclines},
                         {"9223372036854775808.5 km", kDeclines}});
}

TEST(TnEnMeasure, StripCommas) {
    // The misplaced second comma shows that digit grouping plays no part.
    EXPECT_EQ(strip_commas("1,234,5"), "12345");
}

}  // namespace
}  // namespace vori::tn::en::measure
