/*
 * Checks measure::parse on rates, speeds, areas, volumes and plain units, with kDeclines for spans
 * that must give no result.
 */
#include "vori/itn/fr/Measure.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::fr {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

TEST(FrenchMeasureTest, WritesQuantitiesWithUnits) {
    // "cinquante par heure" has no unit before "par", so the rate alone is written, as 50 /h. The
    // space before the symbol stays even for "°" and "%". "cinq" lacks a unit and "mètres" a
    // quantity. "moins cinq degrés" is written with its sign, but "moins cinq kilomètres par
    // heure" declines, because speeds are tried before the sign is removed and the plain units
    // cannot read what is left.
    expect_cases(measure::parse, {
                                     {"cent kilomètres par heure", "100 km/h"},
                                     {"cent kilomètres heure", "100 km/h"},
                                     {"dix mètres par seconde", "10 m/s"},
                                     {"cinquante par heure", "50 /h"},
                                     {"trois par mètre carré", "3 /m²"},
                                     {"deux kilomètres carrés", "2 km²"},
                                     {"trois mètres cubes", "3 m³"},
                                     {"un centimètre cube", "1 cm³"},
                                     {"vingt degrés celsius", "20 °C"},
                                     {"moins cinq degrés", "-5 °"},
                                     {"moins cinq degrés celsius", "-5 °C"},
                                     {"trente degrés", "30 °"},
                                     {"cinquante pour cent", "50 %"},
                                     {"cinquante pourcent", "50 %"},
                                     {"deux virgule cinq kilogrammes", "2,5 kg"},
                                     {"deux mille mètres", "2 000 m"},
                                     {"zéro degré", "0 °"},
                                     {"cinq", kDeclines},
                                     {"mètres", kDeclines},
                                     {"moins cinq kilomètres par heure", kDeclines},
                                     {"trois micromètres", "3 µm"},
                                 });
}

}  // namespace
}  // namespace vori::itn::fr
