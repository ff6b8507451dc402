/*
 * Runs the clock-time reader over two tables, one of spans with their expected words and one of
 * spans it must refuse, marked kDeclines. A last test calls the smaller functions directly, to pin
 * down the `oclock` flag and the strict digit parsing that parse relies on.
 */
#include "vori/tn/en/Time.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::time {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// Some rows fix lenient behaviour. "13 pm" is read as it stands, since hours up to 23 are allowed
// beside a day half. "009:30" loses its zeros because fields become numbers, "10 : 30" works
// because each field is trimmed, and "9:7" shows that a minute may have one digit.
TEST(TnEnTime, ReadsClockTimes) {
    expectTagger(parse, {
                            {"10:30", "ten thirty"},
                            {"10:05", "ten oh five"},
                            {"10:00", "ten o'clock"},
                            {"0:00", "zero o'clock"},
                            {"10:00 pm", "ten PM"},
                            {"10:30pm", "ten thirty PM"},
                            {"7 PM", "seven PM"},
                            {"10.30 a.m.", "ten thirty AM"},
                            {"10:30 EST", "ten thirty EST"},
                            {"10:30 pm est", "ten thirty PM EST"},
                            {"1:02:03", "one hour two minutes and three seconds"},
                            {"10:30:15 pm", "ten hours thirty minutes and fifteen seconds PM"},
                            {"10:00 utc", "ten o'clock UTC"},
                            {"9:05 am", "nine oh five AM"},
                            {"10:30:00", "ten hours thirty minutes and zero seconds"},
                            {"9:7", "nine oh seven"},
                            {"13 pm", "thirteen PM"},
                            {"009:30", "nine thirty"},
                            {"10 : 30", "ten thirty"},
                            {"7pm e.s.t", "seven PM EST"},
                            {"1:01:01", "one hour one minute and one second"},
                        });
}

// The rows fail for different reasons: "24:00" and "10:60" are out of range, "10:30:15:20" has
// four fields, and 99999999999 does not fit 32 bits. In "10:30 est pm" the zone is not last, so it
// stays in the minute field, which is then not all digits.
TEST(TnEnTime, Declines) {
    expectTagger(parse, {{"24:00", kDeclines},
                         {"10", kDeclines},
                         {"10:60", kDeclines},
                         {"10:30:15:20", kDeclines},
                         {"10:", kDeclines},
                         {"10::30", kDeclines},
                         {"best", kDeclines},
                         {"10:30 est pm", kDeclines},
                         {"99999999999:00", kDeclines}});
}

TEST(TnEnTime, SpellHourMinute) {
    EXPECT_EQ(spell_hour_minute(10, 30, true), "ten thirty");
    EXPECT_EQ(spell_hour_minute(10, 5, true), "ten oh five");
    EXPECT_EQ(spell_hour_minute(10, 0, true), "ten o'clock");
    EXPECT_EQ(spell_hour_minute(10, 0, false), "ten");
    EXPECT_EQ(parse_u32(" 12 "), 12u);
    EXPECT_EQ(parse_u32("+12"), std::nullopt);
    // The flag changes nothing here, as the minute is not 0.
    EXPECT_EQ(spell_colon_time("7:45", false), "seven forty five");
}

}  // namespace
}  // namespace vori::tn::en::time
