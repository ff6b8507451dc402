#include "vori/itn/en/Decimal.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::decimal {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(ItnEnDecimal, SpokenDecimals) {
    expectTagger(parse, {
                            {"one point five", "1.5"},
                            {"One Point Five", "1.5"},
                            {"point five", ".5"},
                            {"minus point five", "-.5"},
                            {"minus zero point two five", "-0.25"},
                            {"zero point zero five", "0.05"},
                            {"negative three point one four", "-3.14"},
                            {"one point five zero", "1.50"},
                            {"one hundred and five point two", "105.2"},
                            {"two point twelve", "2.12"},
                            {"two point twenty-five", "2.25"},
                            {"five million", "5 million"},
                            {"Two point five Billion", "2.5 Billion"},
                            {"one hundred thousand", "100 thousand"},
                            {"minus two point five million", "-2.5 million"},
                            {"three trillion", "3 trillion"},
                        });
}

TEST(ItnEnDecimal, AFractionSpokenAsANumberKeepsItsValue) {
    // "twenty five" after the point is 25, not 20 followed by 5.
    expectTagger(parse, {{"zero point twenty five", "0.25"}, {"one point five twenty five", "1.525"}});
}

// A scale word after the point's digits stays a word, whatever the scale and however the number
// starts: its value is never taken for digits after the point.
TEST(ItnEnDecimal, AScaleWordAfterTheDigitsStaysAWord) {
    expectTagger(parse, {
                            {"point five million", ".5 million"},
                            {"Point Two Five Billion", ".25 Billion"},
                            {"two point five quadrillion", "2.5 quadrillion"},
                            {"two point five quintillion", "2.5 quintillion"},
                            {"Minus Two Point Five Quintillion", "-2.5 Quintillion"},
                            {"point five quintillion", ".5 quintillion"},
                            // A whole number before them is the cardinal reader's, as before.
                            {"five quintillion", kDeclines},
                            {"quintillion", kDeclines},
                        });
}

// A scale word at the end counts only the group before it, so a number that already holds that
// scale or a larger one is no count of it: the span is the cardinal reader's whole number.
TEST(ItnEnDecimal, ANumberHoldingALargerScaleIsNoCountOfTheLastScale) {
    expectTagger(parse, {
                            {"one million two hundred thousand", kDeclines},
                            {"three billion five hundred million", kDeclines},
                            {"one trillion two billion", kDeclines},
                            {"five thousand thousand", kDeclines},
                            // A count below the scale still keeps the scale word.
                            {"one thousand million", "1000 million"},
                            {"nine hundred ninety nine thousand", "999 thousand"},
                        });
}

TEST(ItnEnDecimal, Declines) {
    expectTagger(parse, {{"oh point five", kDeclines},
                         {"one point two point three", kDeclines},
                         {"one point", kDeclines},
                         {"point", kDeclines},
                         {"minus five million", kDeclines},
                         {"thousand", kDeclines},
                         {"twenty five", kDeclines},
                         {"one point banana", kDeclines}});
}

}  // namespace
}  // namespace vori::itn::en::decimal
