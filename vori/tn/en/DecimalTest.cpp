/*
 * Feeds the decimal reader tables of input and expected words, split into ordinary readings, long
 * integer parts and refusals. The tables together mark out two borders: what counts as a decimal
 * at all, and where the integer part stops being a number and becomes a run of digits.
 */
#include "vori/tn/en/Decimal.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::decimal {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// A scale word may touch the number ("1.5million"), but a scale letter needs the space, as the
// refused "1.5M" further down shows. The letter stays a capital in the reading. "2 thousand" has
// no point and is accepted because of its scale. An integer part that is left out is not filled
// in: ".5" is "point five", while "0.5" says "zero".
TEST(TnEnDecimal, Decimals) {
    expectTagger(parse, {
                            {"3.14", "three point one four"},
                            {"0.5", "zero point five"},
                            {"12.0", "twelve point zero"},
                            {".5", "point five"},
                            {"-.5", "minus point five"},
                            {"-3.25", "minus three point two five"},
                            {"1.5 million", "one point five million"},
                            {"1.5million", "one point five million"},
                            {"-2.75 million", "minus two point seven five million"},
                            {"1.5 M", "one point five M"},
                            {"7 K", "seven K"},
                            {"2 thousand", "two thousand"},
                            {"5 million", "five million"},
                            {"3.5 quintillion", "three point five quintillion"},
                            {"4 quadrillion", "four quadrillion"},
                            {"6 trillion", "six trillion"},
                        });
}

// Up to eighteen digits the integer part is a number; from nineteen, where the words run out at the
// 64-bit limit, it is read digit by digit as long whole numbers are, on either side of the limit.
TEST(TnEnDecimal, ALongIntegerPartIsReadDigitByDigit) {
    // The first row has eighteen digits and the second nineteen. The second still fits in 64 bits
    // and the third is one past it, yet both are spelled, so the switch depends on length and not
    // on value.
    expectTagger(
        parse,
        {
            {"922337203685477580.5",
             "nine hundred twenty two quadrillion three hundred thirty seven trillion two hundred three "
             "billion six hundred eighty five million four hundred seventy seven thousand five hundred "
             "eighty point five"},
            {"9223372036854775807.5",
             "nine two two three three seven two zero three six eight five four seven seven five eight zero "
             "seven point five"},
            {"9223372036854775808.5",
             "nine two two three three seven two zero three six eight five four seven seven five eight zero "
             "eight point five"},
            {"-9223372036854775809.25",
             "minus nine two two three three seven two zero three six eight five four seven seven five eight "
             "zero nine point two five"},
            {"99999999999999999999.5 million",
             "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
             "nine point five million"},
        });
}

// Commas and a plus sign are refused, as is a point with no digits after it. The twenty nines
// before "million" overflow 64 bits and are declined, whereas the same digits with ".5" are
// spelled out in the test above.
TEST(TnEnDecimal, Declines) {
    expectTagger(parse, {{"5", kDeclines},
                         {"billion", kDeclines},
                         {"1.5M", kDeclines},
                         {"1,000.5", kDeclines},
                         {"+3.5", kDeclines},
                         {"1.2.3", kDeclines},
                         {"5.", kDeclines},
                         {"99999999999999999999 million", kDeclines},
                         {"", kDeclines},
                         {"x.5", kDeclines}});
}

}  // namespace
}  // namespace vori::tn::en::decimal
