/*
 * Checks the date tagger on full spans and parse_day on the day alone.
 */
#include "vori/itn/es/Date.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::es {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// 3999 is the last century written in numerals, and 4000 declines. The article works with day and
// month but not once a year follows, since there the text before the month goes to parse_day with
// "el" still on it. Days are not limited to the length of the month, hence 32.
TEST(SpanishDateTest, WritesDatesCenturiesAndYearsBeforeChrist) {
    expect_cases(date::parse, {
                                  {"cinco de mayo de dos mil veinte", "5 de mayo de 2020"},
                                  {"el primero de enero", "el 1 de enero"},
                                  {"lunes cinco de mayo", "lunes 5 de mayo"},
                                  {"siglo veintiuno", "siglo xxi"},
                                  {"siglo cinco", "siglo v"},
                                  {"quinientos antes de cristo", "500 a. c."},
                                  {"primero de enero de dos mil", "1 de enero de 2000"},
                                  {"el cinco de mayo", "el 5 de mayo"},
                                  {"cinco de mayo", "5 de mayo"},
                                  {"siglo cuatro mil", kDeclines},
                                  {"el cinco de mayo de dos mil", kDeclines},
                                  {"treinta y dos de mayo", "32 de mayo"},
                                  {"el lunes cinco de mayo", kDeclines},
                                  {"mayo", kDeclines},
                                  {"siglo tres mil novecientos noventa y nueve", "siglo mmmcmxcix"},
                              });
}

// Spaces around the day are trimmed, but an article is not: parse strips "el" itself before it
// asks for the day.
TEST(SpanishDateTest, ReadsDays) {
    EXPECT_EQ(date::parse_day("primer"), 1);
    EXPECT_EQ(date::parse_day(" quince "), 15);
    EXPECT_EQ(date::parse_day("el cinco"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::es
