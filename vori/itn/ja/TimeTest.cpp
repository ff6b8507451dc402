/*
 * Checks hour and minute rewriting, including markers with no number.
 */
#include "vori/itn/ja/Time.h"

#include <gtest/gtest.h>

namespace vori::itn::ja {
namespace {

TEST(JapaneseTimeTest, WritesHoursAndMinutes) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Hours are not limited to a day, so 二十五時 gives 25時. In 十分の一と五分 the first 分 is passed over and
    // the second still rewritten.
    const Case cases[] = {
        {"三時十五分", "3時15分"},
        {"十二時", "12時"},
        {"零時", "0時"},
        {"三分の", "三分の"},
        {"午後二時半", "午後2時半"},
        {"二十五時", "25時"},
        {"時", "時"},
        {"十分の一と五分", "十分の一と5分"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(time::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::ja
