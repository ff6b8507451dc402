/*
 * Exercises time::parse with whole spans and then the three helpers declared beside it. The tables
 * pair each spoken pattern with its digits and include near misses that must decline.
 */
#include "vori/itn/de/Time.h"

#include "vori/itn/de/TaggerCases.h"

namespace vori::itn::de {
namespace {

using itn::testing::expect_cases;
using itn::testing::kDeclines;

// Several declines depend on how the text is cut. In "zwölf uhr dreißig m" a single letter is no
// zone, so the minutes read "dreißig m" and fail. "drei uhr nachmittags" ends in "mittags", which
// is taken off, and the "nach" left over is no minute count. A bare number such as "zwölf" has no
// "uhr" and fits no pattern.
TEST(GermanTimeTest, WritesClockTimes) {
    expect_cases(time::parse, {
                                  {"zwölf uhr dreißig", "12:30 Uhr"},
                                  {"halb drei", "02:30 Uhr"},
                                  {"zehn nach drei", "03:10 Uhr"},
                                  {"zehn vor drei", "02:50 Uhr"},
                                  {"viertel vor drei", "02:45 Uhr"},
                                  {"viertel nach drei", "03:15 Uhr"},
                                  {"zwölf uhr", "12 Uhr"},
                                  {"null uhr dreißig", "00:30 Uhr"},
                                  {"ein uhr", "1 Uhr"},
                                  {"zwölf uhr sechzig", kDeclines},
                                  {"halb eins", "00:30 Uhr"},
                                  {"viertel vor eins", "00:45 Uhr"},
                                  {"viertel nach zwölf", "12:15 Uhr"},
                                  {"viertel vor drei abends", "02:45 Uhr abends"},
                                  {"acht uhr abends", "8 Uhr abends"},
                                  {"acht uhr dreißig abends", "08:30 Uhr abends"},
                                  {"zwölf uhr dreißig m e z", "12:30 Uhr mez"},
                                  {"zwölf uhr dreißig m", kDeclines},
                                  {"drei uhr nachmittags", kDeclines},
                                  {"eins", kDeclines},
                                  {"zwölf", kDeclines},
                                  {"drei uhren", kDeclines},
                                  {"zwölf uhr dreißig minuten zehn sekunden", "12:30:10 Uhr"},
                                  {"dreiuhr", "3 Uhr"},
                                  {"fünfundzwanzig uhr", "25 Uhr"},
                                  {"viertel nach drei u t c", "03:15 Uhr utc"},
                              });
}

// Minutes before or after the hour must be a count of minutes; "siebzig vor drei" is no time.
TEST(GermanTimeTest, MinutesBeforeOrAfterStayBelowAnHour) {
    // 70 is out of range on both sides of the hour. 59 before one is the upper edge: the hour
    // steps back to 0 and the minute is 60 - 59 = 1.
    expect_cases(time::parse, {
                                  {"siebzig vor drei", kDeclines},
                                  {"siebzig nach drei", kDeclines},
                                  {"neunundfünfzig vor eins", "00:01 Uhr"},
                              });
}

TEST(GermanTimeTest, Helpers) {
    // Surrounding spaces are trimmed before the word is compared.
    EXPECT_EQ(time::parse_time_number(" null "), 0);
    EXPECT_EQ(time::parse_time_number("einer"), 1);
    EXPECT_EQ(time::parse_time_number("dreiundzwanzig"), 23);
    EXPECT_EQ(time::parse_time_number("uhr"), std::nullopt);
    EXPECT_EQ(time::extract_time_modifier("acht abends"),
              (std::pair<std::string, std::optional<std::string>>{"acht", "abends"}));
    // "nacht" lacks the final "s" and is shorter than any day-time word, so nothing is taken off.
    EXPECT_EQ(time::extract_time_modifier("nacht").second, std::nullopt);
    EXPECT_EQ(time::extract_timezone("zwölf uhr m e z"),
              (std::pair<std::string, std::optional<std::string>>{"zwölf uhr", "mez"}));
    // Taking these letters as a zone would leave no word for the time; "zwölf m" below has too few
    // words and only one letter.
    EXPECT_EQ(time::extract_timezone("m e z").second, std::nullopt);
    EXPECT_EQ(time::extract_timezone("zwölf m").second, std::nullopt);
}

}  // namespace
}  // namespace vori::itn::de
