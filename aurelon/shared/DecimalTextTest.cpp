/*
 * Checks the float formatter against a table of values and their exact text, then shows that
 * widening a float to double first gives a longer text.
 */
#include "aurelon/shared/DecimalText.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(DecimalTextTest, FloatsPrintShortestInPlainOrExponentNotation) {
    struct Case {
        float value;
        const char* text;
    };
    // The neighbours 16777215 and 16777216 fall on either side of the switch to exponent notation,
    // as 0.0001 and 0.00001 do at the low end. Infinity and NaN cover the early returns.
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

}  // namespace
}  // namespace aurelon
