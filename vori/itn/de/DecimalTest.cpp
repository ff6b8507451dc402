#include "vori/itn/de/Decimal.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(GermanDecimalTest, WritesDecimalCommaAndScaleAmounts) {
    expect_cases(decimal::parse, {
                                     {"drei komma eins vier", "3,14"},
                                     {"null komma fünf", "0,5"},
                                     {"komma fünf", "0,5"},
                                     {"minus null komma fünf", "-0,5"},
                                     {"drei komma eins vier eins fünf neun", "3,14159"},
                                     {"drei komma fünfzehn", kDeclines},
                                     {"drei komma eine", kDeclines},
                                     {"zwei komma fünf milliarden", "2,5 milliarden"},
                                     {"eins komma zwei tausend", "1,2 tausend"},
                                     {"zwei komma fünf millionen", "2,5 millionen"},
                                     {"zwei millionen", "2 millionen"},
                                     {"eine million", "1 million"},
                                     {"fünf millionen", "5 millionen"},
                                     {"zwei tausend", kDeclines},
                                     {"fünf billiarden", kDeclines},
                                     {"minus zwei millionen", kDeclines},
                                     {"Kommando", kDeclines},
                                     {"drei komma", kDeclines},
                                 });
}

// The scale word at the end counts only the group before it, so a number that already holds that
// scale or a larger one is no count of it: the span is the cardinal tagger's whole number.
TEST(GermanDecimalTest, ANumberHoldingALargerScaleIsNoCountOfTheLastScale) {
    expect_cases(decimal::parse, {
                                     {"eine milliarde zwei millionen", kDeclines},
                                     {"drei milliarden fünfhundert millionen", kDeclines},
                                     {"eine billion zwei milliarden", kDeclines},
                                     // A count below the scale still keeps the scale word.
                                     {"fünfhundert millionen", "500 millionen"},
                                 });
}

}  // namespace
}  // namespace vori::itn::de
