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

}  // namespace
}  // namespace vori::itn::de
