/*
 * Checks time parsing on spoken spans, both with small numbers written as digits and with them
 * kept as words, and checks format_time by itself. Most of the cases sit in one table run with the
 * option off, where kDeclines marks spans that must not be taken for a time. The option gets a
 * test of its own because it changes only the "minutes to the hour" phrases.
 */
#include "vori/itn/en/Time.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::itn::en::time {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// Fixes the option so that the parser can be handed to expectTagger as a function of the span
// alone.
std::optional<std::string> plain(std::string_view span) {
    return parse_with_options(span, false);
}
std::optional<std::string> smallWords(std::string_view span) {
    return parse_with_options(span, true);
}

// Several rows work as pairs that fix a boundary: "ten thirty" declines but "ten oh five" and "ten
// thirty a m" are times, and "seven five" declines where "seven ten" is 07:10. The rows in
// capitals pin down that period and zone follow the spoken case. "quarter to one" and "twenty five
// minutes to one" cover the step back from one to twelve.
TEST(ItnEnTime, SpokenTimes) {
    expectTagger(plain, {
                            {"seven thirty", "07:30"},
                            {"twelve fifteen", kDeclines},
                            {"twelve fifteen p m", "12:15 p.m."},
                            {"seven oh five", "07:05"},
                            {"ten oh five", "10:05"},
                            {"ten thirty", kDeclines},
                            {"ten thirty a m", "10:30 a.m."},
                            {"seven twenty five", "07:25"},
                            {"seven five", kDeclines},
                            {"seven ten", "07:10"},
                            {"seven in the morning", "07:00 a.m."},
                            {"five in the afternoon", "05:00 p.m."},
                            {"nine in the evening", "09:00 p.m."},
                            {"quarter past seven p m", "07:15 p.m."},
                            {"quarter past seven", "07:15"},
                            {"half past twelve", "12:30"},
                            {"half past nine e s t", "09:30 est"},
                            {"quarter to one", "12:45"},
                            {"quarter to eight pm", "07:45 p.m."},
                            {"quarter past thirteen", "13:15"},
                            {"thirteen o'clock", "13:00"},
                            {"seven o'clock", "07:00"},
                            {"seven oclock", "07:00"},
                            {"seven o'clock pm", "07:00 p.m."},
                            {"seven pm o'clock", kDeclines},
                            {"seven pm est", "07:00 p.m. est"},
                            {"seven P M E S T", "07:00 P.M. EST"},
                            {"SEVEN PM", "07:00 P.M."},
                            {"seven Pm", "07:00 p.m."},
                            {"seven", kDeclines},
                            {"at seven", kDeclines},
                            {"seven am", "07:00 a.m."},
                            {"the best", kDeclines},
                            {"ten to seven in the evening", "06:50 p.m."},
                            {"twenty five minutes to one", "12:35"},
                            {"let's meet ten to seven pm", "let's meet 06:50 p.m."},
                            {"quarter to zero", kDeclines},
                        });
}

// The same phrase is read under both settings: only the bare form differs, and once "p m" is added
// the results agree.
TEST(ItnEnTime, SmallNumbersAsWordsKeepsABareMinutesToPhrase) {
    EXPECT_EQ(plain("ten to seven"), "06:50");
    EXPECT_EQ(smallWords("ten to seven"), std::nullopt);
    EXPECT_EQ(smallWords("ten to seven p m"), "06:50 p.m.");
    EXPECT_EQ(plain("ten to seven p m"), "06:50 p.m.");
}

// The period and zone are passed in their final form and are appended as given, after one space.
TEST(ItnEnTime, FormatTime) {
    EXPECT_EQ(format_time(7, 5, "p.m.", ""), "07:05 p.m.");
    EXPECT_EQ(format_time(12, 0, "", "EST"), "12:00 EST");
    EXPECT_EQ(format_time(13, 45, "", ""), "13:45");
}

}  // namespace
}  // namespace vori::itn::en::time
