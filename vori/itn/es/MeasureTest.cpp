/*
 * Runs whole spans through measure::parse and compares the written text, so the cases cover the
 * order in which the forms are tried as well as the forms themselves.
 */
#include "vori/itn/es/Measure.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// Several cases guard the order of the unit table: "cinco kilómetros" must not be read as metres,
// "dos mililitros" as litres, or "cien kilómetros por hora" as hours. The signed ones check that
// "menos" yields exactly one minus in the fraction, decimal and whole-number forms. "dos punto
// cinco kilómetros" is declined because decimals are read here with "coma", and "medio kilo"
// because a bare half needs "de" before the unit. "medio de kilo" keeps its word, as
// fraction::parse hands "medio" back unchanged.
TEST(SpanishMeasureTest, WritesQuantitiesAndSums) {
    expect_cases(measure::parse, {
                                     {"cinco kilómetros", "5 km"},
                                     {"dos coma cinco litros", "2,5 l"},
                                     {"tres cuartos de kilo", "3/4 kg"},
                                     {"dos kilómetros y medio", "2 1/2 km"},
                                     {"una hora y media", "1 1/2 h"},
                                     {"dos y medio kilómetros", "2 1/2 km"},
                                     {"menos un medio de litro", "-1/2 l"},
                                     {"dos coma cinco kilómetros", "2,5 km"},
                                     {"menos dos coma cinco grados", "-2,5 °"},
                                     {"veinte grados celsius", "20 ° C"},
                                     {"cincuenta por ciento", "50 %"},
                                     {"cien kilómetros por hora", "100 kph"},
                                     {"menos cinco grados", "-5 °"},
                                     {"dos mililitros", "2 ml"},
                                     {"dos litros", "2 l"},
                                     {"dos punto cinco kilómetros", kDeclines},
                                     {"medio kilo", kDeclines},
                                     {"medio de kilo", "medio kg"},
                                     {"cinco", kDeclines},
                                     {"kilómetros", kDeclines},
                                     {"dos menos tres es igual a menos uno", kDeclines},
                                     {"cinco más tres es igual a ocho", "5 + 3 = 8"},
                                     {"dos más tres es igual a cinco", "2 + 3 = 5"},
                                     {"ocho menos tres es igual a cinco", "8 - 3 = 5"},
                                     {"dos metros cúbicos", "2 m³"},
                                 });
}

}  // namespace
}  // namespace vori::itn::es
