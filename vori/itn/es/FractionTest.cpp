/*
 * Pins the spoken forms that fraction::parse writes with a slash, those it leaves in words and
 * those it declines, and then checks the two helpers on their own.
 */
#include "vori/itn/es/Fraction.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// "un medio" and "medio" expect their own text back, which differs from kDeclines: the first means
// an answer in words, the second no answer. The long compounds at the end cover both the spellings
// with a case of their own, such as "treintaiunavo", and the hundreds, such as "cientodosavos".
TEST(SpanishFractionTest, WritesFractionsAndMixedNumbers) {
    expect_cases(fraction::parse, {
                                      {"tres cuartos", "3/4"},
                                      {"dos y un medio", "2 1/2"},
                                      {"menos dos tercios", "-2/3"},
                                      {"menos uno y tres cuartos", "-1 3/4"},
                                      {"un medio", "un medio"},
                                      {"una media", "una media"},
                                      {"dos medios", "2/2"},
                                      {"medio", "medio"},
                                      {"tercio", kDeclines},
                                      {"un centésimo", kDeclines},
                                      {"treinta y un avos", kDeclines},
                                      {"un treintaiunavo", "1/31"},
                                      {"un quinto", "1/5"},
                                      {"once dieciseisavos", "11/16"},
                                      {"veintiún cincuentavos", "21/50"},
                                      {"tres cientodosavos", "3/102"},
                                      {"un cientotresavo", "1/103"},
                                      {"dos cuarentiunavos", "2/41"},
                                      {"un treintaunavo", "1/31"},
                                  });
}

TEST(SpanishFractionTest, Helpers) {
    EXPECT_EQ(fraction::parse_denom_unit("una"), 1);
    // Ten lies just past the units the helper knows.
    EXPECT_EQ(fraction::parse_denom_unit("diez"), std::nullopt);
    // One word has no numerator, and "gatos" in the next line is no denominator; the two fail at
    // different checks.
    EXPECT_EQ(fraction::parse_simple_fraction("tres"), std::nullopt);
    EXPECT_EQ(fraction::parse_simple_fraction("tres gatos"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::es
