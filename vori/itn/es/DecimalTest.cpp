/*
 * Checks the decimal tagger on whole spans and its word readers one at a time. The expected texts
 * show that the spoken mark is kept, "coma" as a comma and "punto" as a point. A plain number such
 * as "veinte", with no mark and no large scale, declines and is left to the cardinal tagger.
 */
#include "vori/itn/es/Decimal.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// "coma cinco" declines though "punto cinco" gives ".5", since a bare leading mark is read for the
// point alone. In "dos coma treinta y veinte" the "y" needs a unit from 1 to 9 after it, so the
// digits fail and with them the span. "cuatrillones" must come out whole, not cut down to
// "trillones".
TEST(SpanishDecimalTest, WritesDecimalsAndScaleAmounts) {
    expect_cases(decimal::parse, {
                                     {"tres coma catorce", "3,14"},
                                     {"tres coma uno cuatro", "3,14"},
                                     {"dos punto cinco", "2.5"},
                                     {"veinte millones", "20 millones"},
                                     {"dos coma cinco millones", "2,5 millones"},
                                     {"dos punto cinco millones", "2.5 millones"},
                                     {"cero coma cinco", "0,5"},
                                     {"menos dos coma cinco", "-2,5"},
                                     {"menos punto cinco", "-.5"},
                                     {"punto cinco", ".5"},
                                     {"dos coma cinco cuatrillones", "2,5 cuatrillones"},
                                     {"dos cuatrillones", "2 cuatrillones"},
                                     {"dos coma treinta y veinte", kDeclines},
                                     {"coma cinco", kDeclines},
                                     {"veinte", kDeclines},
                                     {"un millón", "1 millón"},
                                     {"mil millones", "1000 millones"},
                                     {"cero millones", "0 millones"},
                                     {"doscientos mil millones", "200000 millones"},
                                     {"dos mil millones", "2000 millones"},
                                 });
}

// The scale word at the end counts only the group before it, so a number that already holds that
// scale or a larger one is no count of it: the span is the cardinal tagger's whole number.
TEST(SpanishDecimalTest, ANumberHoldingALargerScaleIsNoCountOfTheLastScale) {
    // The counts before "millones" are 1000000200000, 1000000000002 and 3000000500000, none below
    // 1000000; 999000 is, and so keeps its word.
    expect_cases(decimal::parse, {
                                     {"un billón doscientos mil millones", kDeclines},
                                     {"un billón dos millones", kDeclines},
                                     {"tres billones quinientos mil millones", kDeclines},
                                     // A count below the scale still keeps the scale word.
                                     {"novecientos noventa y nueve mil millones", "999000 millones"},
                                 });
}

// Groups are joined as text, so two teens and four single digits can give the same "1415".
TEST(SpanishDecimalTest, ReadsDigitGroups) {
    EXPECT_EQ(decimal::parse_decimal_part("uno cuatro uno cinco"), "1415");
    EXPECT_EQ(decimal::parse_decimal_part("catorce quince"), "1415");
    EXPECT_EQ(decimal::parse_decimal_part("cero cero siete"), "007");
    EXPECT_EQ(decimal::parse_decimal_part("ciento veinticinco"), "125");
    EXPECT_EQ(decimal::parse_decimal_part("treinta y cinco"), "35");
    // A zero after "ciento" starts a group of its own, while the "y dos" further down joins the
    // hundred.
    EXPECT_EQ(decimal::parse_decimal_part("ciento cero"), "1000");
    EXPECT_EQ(decimal::parse_decimal_part("ciento treinta y dos"), "132");
    EXPECT_EQ(decimal::parse_decimal_part("ciento y dos"), "102");
    EXPECT_EQ(decimal::parse_decimal_part(""), std::nullopt);
    EXPECT_EQ(decimal::parse_decimal_part("mil"), std::nullopt);
    EXPECT_EQ(decimal::extract_scale_suffix(" cinco millones "),
              (std::pair<std::string, std::string>{"cinco", "millones"}));
    // A scale word alone leaves an empty rest, which parse_decimal_part refuses, so a mark
    // followed by nothing but a scale gives no decimal.
    EXPECT_EQ(decimal::extract_scale_suffix("millón"), (std::pair<std::string, std::string>{"", "millón"}));
    EXPECT_EQ(decimal::extract_scale_suffix("veinte"), (std::pair<std::string, std::string>{"veinte", ""}));
    // The feminine "veintiuna" is unknown here, though the cardinal reader takes it as 21.
    EXPECT_EQ(decimal::try_parse_single("veintiuna"), std::nullopt);
    EXPECT_EQ(decimal::try_parse_unit("cero"), std::nullopt);
    EXPECT_EQ(decimal::try_parse_tens("noventa"), 90);
}

}  // namespace
}  // namespace vori::itn::es
