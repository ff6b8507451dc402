/*
 * Checks the decimal texts against tables of values, mostly at the edges where notation or
 * rounding changes, with the fixed form tested under a decimal-comma locale.
 */
#include "platform/foundation/DecimalText.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "testing/locale/CommaDecimalLocale.h"

namespace platform::foundation {
namespace {

TEST(DecimalTextTest, FloatsPrintShortestInPlainOrExponentNotation) {
    struct Case {
        float value;
        const char* text;
    };
    // 0.0001 and 0.00001, and 16777215 and 16777216, lie on either side of the limits where plain
    // notation gives way to exponents.
    const Case cases[] = {
        {0.0f, "0.0"},
        {4.0f, "4.0"},
        {0.1f, "0.1"},
        {3.9f, "3.9"},
        {-2.5f, "-2.5"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-05"},
        {16777215.0f, "16777215.0"},
        {16777216.0f, "1.6777216e+07"},
        {33554432.0f, "3.3554432e+07"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {std::nanf(""), "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shortestFloatDecimal(c.value), c.text);
    }
    // The float's own shortest form, not the double it widens to.
    EXPECT_EQ(shortestDecimal(0.1f), "0.10000000149011612");
}

TEST(DecimalTextTest, FixedDecimalsRoundAndIgnoreTheLocale) {
    // A locale with a decimal comma must not leak into the text.
    ::testing::CommaDecimalLocale locale;
    // Without such a locale active the cases below would prove nothing about it.
    ASSERT_TRUE(locale.cLocaleActive()) << "no comma-decimal locale could be made (the locales package)";
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // 0.0625 and 2.5 are exact ties and go to the even digit, "0.062" and "2"; -0.05 is stored
    // slightly further from zero, so it gives "-0.1".
    const Case cases[] = {
        {4.04, 1, "4.0"},
        {12.0, 1, "12.0"},
        {0.0625, 3, "0.062"},
        {1.23456, 3, "1.235"},
        {-0.05, 1, "-0.1"},
        {13.0, 0, "13"},
        {2.5, -3, "2"},
        {std::nan(""), 1, "nan"},
        {-std::numeric_limits<double>::infinity(), 1, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fixedDecimal(c.value, c.decimals), c.text);
    }
    // The largest double has 309 digits before the point; the point and 60 decimals add 61.
    EXPECT_EQ(fixedDecimal(std::numeric_limits<double>::max(), 60).size(), 309u + 61u);
}

}  // namespace
}  // namespace platform::foundation
