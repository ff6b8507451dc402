/*
 * Checks the written form of quantities for each shape that the measure parser reads, along with
 * spans it must decline, and then the number reader by itself.
 */
#include "vori/itn/de/Measure.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// Two declines follow from the order of the steps. "hundert kilometer pro stunde" meets its fixed
// ending, but "hundert" alone yields no number. "minus fünf kubik meter" reaches its fixed ending
// with the sign still attached, and after the sign is removed only "meter" matches, leaving "fünf
// kubik".
TEST(GermanMeasureTest, WritesQuantitiesWithUnits) {
    expect_cases(measure::parse, {
                                     {"fünf kilometer", "5 km"},
                                     {"fünf meter", "5 m"},
                                     {"ein halb liter", "1/2 l"},
                                     {"drei millionen tonnen", "3 millionen t"},
                                     {"fünfzig kilometer pro stunde", "50 km/h"},
                                     {"zehn meter pro sekunde", "10 m/s"},
                                     {"hundert kilometer pro stunde", kDeclines},
                                     {"zwei quadrat meter", "2 m²"},
                                     {"drei kubik zentimeter", "3 cm³"},
                                     {"zwei kubikmeter", kDeclines},
                                     {"zwanzig prozent", "20 %"},
                                     {"null grad", kDeclines},
                                     {"minus zwei komma fünf meter", "-2,5 m"},
                                     {"minus fünf kubik meter", kDeclines},
                                     {"fünf pro stunde", "5 /h"},
                                     {"zehn pro quadrat meter", "10 /m²"},
                                     {"zwei komma fünf kilometer", "2,5 km"},
                                     {"minus zwanzig prozent", "-20 %"},
                                     {"drei mikrometer", "3 μm"},
                                     {"zwei kilowattstunden", "2 kwh"},
                                     {"null meter", "0 m"},
                                 });
}

// The number reader is called without a unit, on text that is already lower-case and trimmed.
TEST(GermanMeasureTest, ReadsNumberValues) {
    EXPECT_EQ(measure::parse_number_value("null"), "0");
    EXPECT_EQ(measure::parse_number_value(""), std::nullopt);
    // The scale word stays a word and is not multiplied out.
    EXPECT_EQ(measure::parse_number_value("zwei milliarden"), "2 milliarden");
    EXPECT_EQ(measure::parse_number_value("drei viertel"), "3/4");
}

}  // namespace
}  // namespace vori::itn::de
