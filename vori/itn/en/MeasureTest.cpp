/*
 * Checks spoken quantities through parse, then the unit table and the two helper functions
 * directly. The tables pair spoken texts with the expected number and symbol, or with kDeclines.
 */
#include "vori/itn/en/Measure.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::measure {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// The rows reach the different forms in parse: a sign, a decimal point, powers, "per" with and
// without a unit before it, and the fixed pressure phrase. The last three decline because a unit
// stands where only a number may, because the number is absent, or because the unit is unknown.
TEST(ItnEnMeasure, SpokenMeasures) {
    expectTagger(parse, {
                            {"five kilograms", "5 kg"},
                            {"one kilogram", "1 kg"},
                            {"ten kilo watt hours", "10 kWh"},
                            {"minus three degrees celsius", "-3 \u00B0C"},
                            {"ninety eight point six degrees fahrenheit", "98.6 \u00B0F"},
                            {"sixty miles per hour", "60 mph"},
                            {"minus five miles per hour", "-5 mph"},
                            {"five kilometers per hour", "5 km/h"},
                            {"three square feet", "3 sq ft"},
                            {"two square miles", "2 sq mi"},
                            {"four square meters", "4 m\u00B2"},
                            {"two point five square meters", "2.5 m\u00B2"},
                            {"two cubic meters", "2 m\u00B3"},
                            {"one hundred square kilometers", "100 km\u00B2"},
                            {"five per square meter", "5 /m\u00B2"},
                            {"five per cubic meter", "5 /m\u00B3"},
                            {"two c c", "2 cc"},
                            {"fifty percent", "50 %"},
                            {"three kilograms force per square centimeter", "3 kgf/cm\u00B2"},
                            {"point five liters", ".5 l"},
                            {"Five Kilograms", "5 kg"},
                            {"five kilograms per square meter", kDeclines},
                            {"kilograms", kDeclines},
                            {"five apples", kDeclines},
                        });
}

TEST(ItnEnMeasure, PrefixesKeepTheirMagnitude) {
    // "mW" would be a milliwatt and "gb" a gigabit: the symbols name the unit that was spoken.
    expectTagger(parse, {{"five megawatts", "5 MW"},
                         {"two gigawatts", "2 GW"},
                         {"three giga watt hours", "3 GWh"},
                         {"four mega siemens", "4 MS"},
                         {"three bytes", "3 B"},
                         {"eight gigabytes", "8 GB"},
                         {"two kilobits", "2 kb"},
                         {"six kilobytes", "6 KB"}});
}

TEST(ItnEnMeasure, Units) {
    // The count is fixed on purpose, so adding or removing a table row means changing this number
    // too.
    EXPECT_EQ(get_unit_mappings().size(), 90u);
    // Found through the table row " meter", whose leading space is dropped for the comparison.
    EXPECT_EQ(get_unit_symbol("meter"), "m");
    // Spaces around the phrase are ignored.
    EXPECT_EQ(get_unit_symbol(" hours "), "h");
    // This spelling and "deci meter" below come from the fallback list; the main table has no row
    // for either.
    EXPECT_EQ(get_unit_symbol("litre"), "l");
    EXPECT_EQ(get_unit_symbol("deci meter"), "dm");
    EXPECT_EQ(get_unit_symbol("furlong"), std::nullopt);
    const auto pair = parse_number_and_unit("minus two point five kilometers");
    // Stops the test when there is no result, so that the lines below do not read an empty
    // optional.
    ASSERT_TRUE(pair);
    // The sign and the decimal point must both survive in the number text, since the sign is
    // removed before the number is read.
    EXPECT_EQ(pair->first, "-2.5");
    EXPECT_EQ(pair->second, "km");
}

}  // namespace
}  // namespace vori::itn::en::measure
