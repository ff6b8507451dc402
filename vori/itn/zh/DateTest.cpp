#include "vori/itn/zh/Date.h"

#include <gtest/gtest.h>

namespace vori::itn::zh {
namespace {

TEST(ChineseDateTest, WritesDates) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"二〇二四年十二月二十五日", "2024年12月25日"},
        {"二〇二四年", "2024年"},
        {"一九九八年", "1998年"},
        {"九八年", "98年"},
        {"两千年", "两千年"},
        {"十二月二十五日", "12月25日"},
        {"星期日", "星期日"},
        {"今日", "今日"},
        {"纪元前三百年", "公元前三百年"},
        {"新纪元", "新公元"},
        // A number said with its places is not read digit by digit: 三十五年 is 35 years, not 305.
        {"三十五年", "三十五年"},
        {"两千零八年", "两千零八年"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(date::process(c.text), c.written);
    }
}

TEST(ChineseDateTest, RewritesBeforeAnySuffix) {
    EXPECT_EQ(date::process_suffix("三号和十号", U"号"), "3号和10号");
    EXPECT_EQ(date::process_suffix("二二号", U"号"), "二二号");
}

}  // namespace
}  // namespace vori::itn::zh
