/*
 * Checks the time rewriter alone, on clock times, durations and texts that it must leave whole or
 * rewrite only in part.
 */
#include "vori/itn/zh/Time.h"

#include <gtest/gtest.h>

namespace vori::itn::zh {
namespace {

TEST(ChineseTimeTest, WritesTimes) {
    struct Case {
        const char* text;
        const char* written;
    };
    // In 三点十分钟 the walk meets 点 before it meets 分, so the clock matcher takes the minutes and 钟
    // stays behind.
    const Case cases[] = {
        {"三点", "3点"},
        {"三点钟", "3点钟"},
        {"三點", "3点"},
        {"下午三点", "下午3点"},
        {"点", "点"},
        {"点三", "点三"},
        {"三点半", "3点半"},
        {"三点一刻", "3点1刻"},
        {"三点三刻", "3点3刻"},
        {"三点十五分", "03:15"},
        {"十二点零五分", "12:05"},
        {"三点十五分二十秒", "03:15:20"},
        {"三点十五分二十", "03:15二十"},
        {"三点五", "三点五"},
        {"三点零五", "三点零五"},
        {"三点十", "3点十"},
        {"十分钟", "10分钟"},
        {"三十秒钟", "30秒钟"},
        {"分钟", "分钟"},
        {"十分", "十分"},
        {"三点十分钟", "03:10钟"},
        {"二十五点", "25点"},
        {"三点七十分", "03:70"},
        {"3点", "3点"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(time::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::zh
