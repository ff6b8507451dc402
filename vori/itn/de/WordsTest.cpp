/*
 * Pins the shared text and number helpers at their edges: Unicode white space, the two ends of the
 * signed 128-bit range, carried subunits and the order of scale words. Each test calls the helpers
 * directly, with no tagger between. The NumberBuilder cases feed the steps in spoken order, since
 * the result depends on that order.
 */
#include "vori/itn/de/Words.h"

#include <gtest/gtest.h>

namespace vori::itn::words {
namespace {

TEST(WordsTest, TrimsAndSplitsAtUnicodeWhiteSpace) {
    // Mixes white space of one, two and three bytes at both ends, so trimming has to step by whole
    // characters.
    EXPECT_EQ(trim("\u00A0\t fünf \u2009\u3000"), "fünf");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(lower_trim("  ÄRGER  "), "ärger");
    EXPECT_EQ(lower("DREIẞIG"), "dreißig");
    const std::vector<std::string_view> expected{"a", "b", "c"};
    EXPECT_EQ(split_ws(" a\u00A0b\n\nc "), expected);
    EXPECT_TRUE(split_ws(" \t ").empty());
    EXPECT_TRUE(has_whitespace("a\u202Fb"));
    EXPECT_FALSE(has_whitespace("ab"));
}

TEST(WordsTest, FormatsNumbers) {
    EXPECT_EQ(to_decimal(0), "0");
    EXPECT_EQ(to_decimal(-45), "-45");
    // Only the sign bit is set before the complement, which leaves 2^127 - 1, the largest value.
    const i128 max = ~(static_cast<i128>(1) << 127);
    EXPECT_EQ(to_decimal(max), "170141183460469231731687303715884105727");
    // The smallest value has no positive counterpart in 128 bits, so it is the hard case for
    // writing a sign and then digits.
    EXPECT_EQ(to_decimal(-max - 1), "-170141183460469231731687303715884105728");
    EXPECT_EQ(pad2(5), "05");
    EXPECT_EQ(pad2(150), "150");
    EXPECT_EQ(group_thousands("123"), "123");
    EXPECT_EQ(group_thousands("1234"), "1 234");
    EXPECT_EQ(group_thousands("1234567"), "1 234 567");
    EXPECT_EQ(group_thousands("123456"), "123 456");
    EXPECT_EQ(replace_all("a-b-c", "-", " "), "a b c");
    EXPECT_EQ(count_of("punto dos puntos", "punto"), 2u);
}

TEST(WordsTest, WritesRomanNumerals) {
    const std::pair<i128, std::string_view> cases[] = {
        {1, "I"},    {4, "IV"},   {9, "IX"},         {14, "XIV"},      {40, "XL"},          {90, "XC"},
        {400, "CD"}, {900, "CM"}, {1994, "MCMXCIV"}, {2024, "MMXXIV"}, {3999, "MMMCMXCIX"}, {0, ""},
        {-5, ""},
    };
    for (const auto& [value, roman] : cases) EXPECT_EQ(roman_numeral(value), roman);
}

TEST(WordsTest, WritesAmountsWithSubunits) {
    EXPECT_EQ(with_subunit("€", 5, 7), "€5,07");
    EXPECT_EQ(with_subunit("€", 5, 150), "€6,50");  // a hundred or more is carried
    EXPECT_EQ(with_subunit("US$", 0, 0), "US$0,00");
    const i128 max = ~(i128(1) << 127);
    // The subunit carries 1 into a main amount that is already the largest value.
    EXPECT_EQ(with_subunit("€", max, 100), std::nullopt);
}

TEST(WordsTest, CheckedArithmeticReportsOverflow) {
    const i128 big = power_of_ten(38);
    // 2 * 10^38 is above the limit of about 1.7 * 10^38, although 10^38 itself fits.
    EXPECT_EQ(checked_mul(big, 2), std::nullopt);
    EXPECT_EQ(checked_add(big, big), std::nullopt);
    EXPECT_EQ(checked_add(big, 1), big + 1);
    // The 64-bit limit is about 9.2 * 10^18, between these two powers.
    EXPECT_FALSE(fits_int64(power_of_ten(19)));
    EXPECT_TRUE(fits_int64(power_of_ten(18)));
}

TEST(WordsTest, NumberBuilderMultipliesWhatCameSinceTheLastLargerScale) {
    NumberBuilder number;
    ASSERT_TRUE(number.add_small(2));
    ASSERT_TRUE(number.multiply_hundred());            // 200
    ASSERT_TRUE(number.close_scale(1000));             // 200 000
    // No word comes between the scales, so the closed 200 000 is itself the multiplier.
    ASSERT_TRUE(number.close_scale(power_of_ten(6)));  // 200 000 * 10^6
    EXPECT_EQ(number.value(), static_cast<i128>(200'000'000'000LL));

    NumberBuilder repeated;
    ASSERT_TRUE(repeated.close_scale(1000));
    EXPECT_FALSE(repeated.close_scale(1000));

    NumberBuilder hundreds;
    ASSERT_TRUE(hundreds.multiply_hundred());
    EXPECT_FALSE(hundreds.multiply_hundred());

    NumberBuilder overflow;
    ASSERT_TRUE(overflow.set_hundreds(900));
    ASSERT_TRUE(overflow.close_scale(power_of_ten(35)));
    // 900 * 10^35 = 9 * 10^37 still fits; the larger scale then takes that group as its multiplier
    // and the product overflows.
    EXPECT_FALSE(overflow.close_scale(power_of_ten(37)));
}

}  // namespace
}  // namespace vori::itn::words
