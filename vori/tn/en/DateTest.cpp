/*
 * Checks the date reader at two levels: whole inputs go through parse in tables, and the shared
 * helpers are called directly. Rows marked kDeclines matter as much as the readings, since parse
 * tries several forms in turn and a form that grows too generous would take text it should leave
 * alone. The year wording has its own test because most of the date forms depend on it.
 */
#include "vori/tn/en/Date.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::date {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// The values sit around the branches of verbalize_year: below 100, three digits, the 2001 to 2009
// exception, the pair split and the round hundreds and thousands.
TEST(TnEnDate, VerbalizeYear) {
    EXPECT_EQ(verbalize_year(0), "zero");
    EXPECT_EQ(verbalize_year(44), "forty four");
    EXPECT_EQ(verbalize_year(500), "five hundred");
    EXPECT_EQ(verbalize_year(905), "nine oh five");
    EXPECT_EQ(verbalize_year(987), "nine eighty seven");
    // Inside the exception, so there is no "oh"; 1905 and 2105 lie outside it and have one.
    EXPECT_EQ(verbalize_year(2005), "two thousand five");
    EXPECT_EQ(verbalize_year(1905), "nineteen oh five");
    EXPECT_EQ(verbalize_year(1987), "nineteen eighty seven");
    EXPECT_EQ(verbalize_year(2015), "twenty fifteen");
    EXPECT_EQ(verbalize_year(2105), "twenty one oh five");
    EXPECT_EQ(verbalize_year(1900), "nineteen hundred");
    EXPECT_EQ(verbalize_year(2100), "twenty one hundred");
    EXPECT_EQ(verbalize_year(2000), "two thousand");
    EXPECT_EQ(verbalize_year(1000), "one thousand");
    // A five-digit year still splits before its last two digits, leaving 100 on the left.
    EXPECT_EQ(verbalize_year(10001), "one hundred oh one");
}

// The first two rows differ in the comma alone, and it reappears in the reading. In "the 5th of
// May" the word "of" leaves "May" where a four-digit year is required, so the date is declined;
// "may." fails for having a single token.
TEST(TnEnDate, WordDates) {
    expectTagger(parse, {
                            {"January 5, 2024", "january fifth, twenty twenty four"},
                            {"March 3 2024", "march third twenty twenty four"},
                            {"11th October, 1999", "the eleventh of october, nineteen ninety nine"},
                            {"Jan 5", "january fifth"},
                            {"5th Jan", "the fifth of january"},
                            {"Dec. 25", "december twenty fifth"},
                            {"sept 9", "september ninth"},
                            {"Jan-05-2024", "january fifth twenty twenty four"},
                            {"the 5th January", "the fifth of january"},
                            {"January. 5", kDeclines},
                            {"may.", kDeclines},
                            {"the 5th of May", kDeclines},
                            {"the January 5", kDeclines},
                        });
}

// "12/25/2024" and "25/12/2024" name the same day but keep their own order in words. In
// "13/13/2024" the first 13 forces the day-first reading and the second is no month. "1/2/3/4" has
// three slashes, not two.
TEST(TnEnDate, NumericDates) {
    expectTagger(parse, {
                            {"12/25/2024", "december twenty fifth twenty twenty four"},
                            {"2024-01-05", "january fifth twenty twenty four"},
                            {"Jan/5/2024", "january fifth twenty twenty four"},
                            {"25/12/2024", "the twenty fifth of december twenty twenty four"},
                            {"12/25/24", "december twenty fifth twenty four"},
                            {"02/03/05", "february third zero five"},
                            {"05.06.2024", "may sixth twenty twenty four"},
                            {"13/13/2024", kDeclines},
                            {"0/5/2024", kDeclines},
                            {"1/2/3/4", kDeclines},
                        });
}

// "2010s" shows that the last word takes the plural: "twenty ten" becomes "twenty tens". "2000s"
// is a decade while bare "2000" is declined, so the trailing "s" decides. "1q24" passes a
// two-digit year on as the number 24.
TEST(TnEnDate, DecadesQuartersErasAndYears) {
    expectTagger(parse, {
                            {"1980s", "nineteen eighties"},
                            {"'80s", "eighties"},
                            {"80s", "eighties"},
                            {"10s", "tens"},
                            {"1900s", "nineteen hundreds"},
                            {"2000s", "two thousands"},
                            {"2010s", "twenty tens"},
                            {"1980 s", "nineteen eighties"},
                            {"00s", kDeclines},
                            {"'s", kDeclines},
                            {"3Q 2024", "the third quarter of twenty twenty four"},
                            {"1q24", "the first quarter of twenty four"},
                            {"Q3 2024", kDeclines},
                            {"500 BC", "five hundred BC"},
                            {"44 b.c.", "forty four BC"},
                            {"2024 A.D.", "twenty twenty four AD"},
                            {"1999", "nineteen ninety nine"},
                            {"2024", "twenty twenty four"},
                            {"1066", "ten sixty six"},
                            {"2099", "twenty ninety nine"},
                            {"2005", "two thousand five"},
                            {"2010", "twenty ten"},
                            {"2000", kDeclines},
                            {"1900", kDeclines},
                            {"2100", kDeclines},
                            {"1000", kDeclines},
                        });
}

// Calls the helpers directly to fix limits that a table row through parse would not pin to one
// function.
TEST(TnEnDate, Helpers) {
    EXPECT_EQ(parse_month(" Sept. "), "september");
    EXPECT_EQ(parse_month("MAY"), "may");
    // A full name may not carry a full stop, unlike "Sept." above.
    EXPECT_EQ(parse_month("january."), std::nullopt);
    EXPECT_EQ(parse_month(""), std::nullopt);
    EXPECT_EQ(parse_day("21st"), 21u);
    EXPECT_EQ(parse_day("32"), std::nullopt);
    EXPECT_EQ(parse_day("0"), std::nullopt);
    // Endings are matched in lower case only.
    EXPECT_EQ(parse_day("5TH"), std::nullopt);
    EXPECT_EQ(parse_year_field("05"), "zero five");
    EXPECT_EQ(parse_year_field("24"), "twenty four");
    EXPECT_EQ(parse_year_field("2024"), "twenty twenty four");
    EXPECT_EQ(parse_year_field("202"), std::nullopt);
    // The field is not trimmed here; numeric dates trim their pieces before the call.
    EXPECT_EQ(parse_year_field(" 24"), std::nullopt);
    EXPECT_EQ(month_num_name(13), std::nullopt);
    EXPECT_EQ(ordinal_word(31), "thirty first");
    // This missing entry is what makes "00s" decline.
    EXPECT_EQ(pluralize_decade_word("zero"), std::nullopt);
    EXPECT_EQ(with_year("may first", std::string("twenty"), true), "may first, twenty");
    // The comma flag is ignored when there is no year.
    EXPECT_EQ(with_year("may first", std::nullopt, true), "may first");
}

}  // namespace
}  // namespace vori::tn::en::date
