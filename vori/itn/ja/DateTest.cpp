/*
 * Checks date::process and date::process_suffix by exact output; rows with two equal strings pin
 * text that must stay as it is.
 */
#include "vori/itn/ja/Date.h"

#include <gtest/gtest.h>

namespace vori::itn::ja {
namespace {

TEST(JapaneseDateTest, WritesDates) {
    struct Case {
        const char* text;
        const char* written;
    };
    // A range is joined by 〜 when its first number has no unit: 三から五日 gives 3〜5日, while 三日から五日
    // keeps から. 時 is not handled here, so 三から五時 stays whole.
    const Case cases[] = {
        {"二千二十四年三月五日", "2024年3月5日"},
        {"令和六年", "令和6年"},
        {"二〇二四年", "二〇二四年"},
        {"月曜日", "(月)"},
        {"日曜日", "(日)"},
        {"月曜日と火曜日", "(月)と(火)"},
        {"毎日", "毎日"},
        {"今日", "今日"},
        {"三から五日", "3〜5日"},
        {"一から三月", "1〜3月"},
        {"七十から八十年代", "70〜80年代"},
        {"三日から五日", "3日から5日"},
        {"三から五時", "三から五時"},
        {"二十一世紀", "21世紀"},
        {"九十年代", "90年代"},
        {"（日）", "（日）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(date::process(c.text), c.written);
    }
}

TEST(JapaneseDateTest, RewritesBeforeAnySuffix) {
    EXPECT_EQ(date::process_suffix("三日と十日", U"日"), "3日と10日");
    EXPECT_EQ(date::process_suffix("日", U"日"), "日");
}

}  // namespace
}  // namespace vori::itn::ja
