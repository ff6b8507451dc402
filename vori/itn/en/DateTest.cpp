/*
 * Pins down how spoken dates are read, using tables that pair a spoken phrase with the text it
 * must become, or with kDeclines where the phrase must not be taken as a date. Most rows go
 * through parse, which takes a whole span, while parse_year_number, find_month and
 * parse_day_of_month are also called directly. The year reader and parse can answer differently
 * for the same words, so a change to one needs both sets of cases: "nineteen hundred" is 1900 to
 * the year reader, but parse declines it.
 */
#include "vori/itn/en/Date.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::date {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

TEST(ItnEnDate, SpokenDates) {
    // The month keeps the letter case it was spoken with, so "January" and "january" have separate
    // rows. A decade adds its tens to the century before it: "twenty one twenties" is 21 * 100 +
    // 20, written 2120s, and "nineties" with no century stays 90s. Near misses sit beside the
    // accepted forms: "may twenty first" is a day, while "may twenty five" declines.
    expectTagger(parse, {
                            {"may fifth twenty twenty", "may 5 2020"},
                            {"the fifth of May", "5 May"},
                            {"May twenty twenty", "May 2020"},
                            {"nineteen ninety nine", "1999"},
                            {"the nineteen nineties", kDeclines},
                            {"nineteen nineties", "1990s"},
                            {"first quarter of twenty twenty", "Q1 2020"},
                            {"second quarter of two thousand and one", "Q2 2001"},
                            {"five hundred b c", "500BC"},
                            {"nineteen ninety nine a d", "1999AD"},
                            {"January", kDeclines},
                            {"January twenty twenty", "January 2020"},
                            {"january first", "january 1"},
                            {"the first of january", "1 january"},
                            {"the first of January", "1 January"},
                            {"the first of smarch", kDeclines},
                            {"the twenty first of june nineteen ninety nine", "21 june 1999"},
                            {"june nineteen ninety nine", "june 1999"},
                            {"may first", "may 1"},
                            {"may twenty first", "may 21"},
                            {"may twenty first twenty twenty", "may 21 2020"},
                            {"may thirty two", kDeclines},
                            {"may thirty", "may 30"},
                            {"may five", "may 5"},
                            {"may five twenty twenty", "may 5 2020"},
                            {"may twenty five", kDeclines},
                            {"nineties", "90s"},
                            {"nineteen eighties", "1980s"},
                            {"twenty twenties", "2020s"},
                            {"twenty one twenties", "2120s"},
                            {"twenty twenty", "2020"},
                            {"two thousand", "2000"},
                            {"two thousand five", "2005"},
                            {"nineteen hundred", kDeclines},
                            {"nineteen hundred ten", "1910"},
                            {"nineteen oh five", "1905"},
                            {"nineteen ninety", "1990"},
                            {"twenty five", kDeclines},
                        });
}

// The era may be spelled as two letters or said as one word, as in "twelve oh five ad". "one
// thousand and one" is read here although parse_year_number refuses it, so the number before an
// era cannot depend on that function alone.
TEST(ItnEnDate, ErasReadTheNumberAsSpoken) {
    // "forty four b c" is 44 BC; only words that make no number together are halves of a year.
    expectTagger(parse, {{"forty four b c", "44BC"},
                         {"twenty twenty a d", "2020AD"},
                         {"ten fifty a d", "1050AD"},
                         {"twelve oh five ad", "1205AD"},
                         {"one thousand and one b c", "1001BC"}});
}

// A year is said in two halves of two digits, or a century, "oh" and one digit; digits said one by
// one after the century make no year ("twenty five six" is not 2056).
TEST(ItnEnDate, DigitsSaidOneByOneMakeNoYear) {
    // The last three rows are the counterpart that must keep working: "twenty twenty five" is the
    // halves 20 and 25, giving 2025, and "oh five" fills the second half of 1905.
    expectTagger(parse, {{"twenty five six", kDeclines},
                         {"nineteen five six", kDeclines},
                         {"twenty zero five", kDeclines},
                         {"nineteen oh five six", kDeclines},
                         {"twenty five six a d", kDeclines},
                         {"may twenty five six", kDeclines},
                         {"twenty twenty five", "2025"},
                         {"nineteen oh five a d", "1905AD"},
                         {"may nineteen oh five", "may 1905"}});
    // The year reader is also asked directly because the electronic reader calls it for number
    // runs inside an address; a value here would turn those words into digits there.
    for (const char* digits : {"twenty five six", "nineteen oh five six", "twenty one two"}) {
        EXPECT_EQ(parse_year_number(digits), std::nullopt) << digits;
    }
}

TEST(ItnEnDate, YearNumbers) {
    EXPECT_EQ(parse_year_number("two thousand twenty"), 2020);
    EXPECT_EQ(parse_year_number("two thousand and five"), 2005);
    EXPECT_EQ(parse_year_number("two thousand"), 2000);
    EXPECT_EQ(parse_year_number("one thousand nine hundred ninety nine"), 1999);
    // The "and" is accepted after "two thousand" above but not after "one thousand".
    EXPECT_EQ(parse_year_number("one thousand and one"), std::nullopt);
    EXPECT_EQ(parse_year_number("nineteen oh five"), 1905);
    EXPECT_EQ(parse_year_number("nineteen ninety nine"), 1999);
    EXPECT_EQ(parse_year_number("twenty twenty"), 2020);
    EXPECT_EQ(parse_year_number("nineteen hundred"), 1900);
    EXPECT_EQ(parse_year_number("fifteen hundred"), 1500);
    // A single digit after the century needs its "oh": "twenty five" is not 2005.
    EXPECT_EQ(parse_year_number("twenty five"), std::nullopt);
    EXPECT_EQ(parse_year_number(""), std::nullopt);
    // What follows the thousand is below a thousand, or the words are no year: "two thousand
    // million" is two billion, not the year 1002000.
    EXPECT_EQ(parse_year_number("two thousand nine hundred ninety nine"), 2999);
    EXPECT_EQ(parse_year_number("two thousand million"), std::nullopt);
    EXPECT_EQ(parse_year_number("one thousand million"), std::nullopt);
    EXPECT_EQ(parse_year_number("one thousand five hundred thousand"), std::nullopt);
    expectTagger(parse, {{"two thousand million", kDeclines},
                         {"one thousand five hundred thousand", kDeclines},
                         {"may two thousand one million", kDeclines}});
    // The largest 64-bit number after a thousand or an "oh" is no year (the sum overflowed into a
    // negative one).
    const std::string largest =
        "nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty six "
        "billion eight hundred fifty four million seven hundred seventy five thousand eight hundred seven";
    // The phrase is 9223372036854775807, the top of std::int64_t, so adding even 1000 cannot fit.
    // The range must be checked before the sum is made.
    for (const std::string before : {"two thousand ", "one thousand ", "nineteen oh "}) {
        EXPECT_EQ(parse_year_number(before + largest), std::nullopt) << before;
    }
    // The same oversized number must also be refused when the year follows a quarter or a month.
    expectTagger(parse, {{"first quarter of two thousand " + largest, kDeclines},
                         {"may two thousand " + largest, kDeclines}});
    // The month lookup matches lower case only, so a caller holding "May" has to lower it first.
    EXPECT_TRUE(find_month("may"));
    EXPECT_FALSE(find_month("May"));
    EXPECT_EQ(parse_day_of_month("21st"), "21");
}

}  // namespace
}  // namespace vori::itn::en::date
