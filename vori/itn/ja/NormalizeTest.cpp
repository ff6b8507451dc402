/*
 * Checks what the rewriters give when run in order on one text.
 */
#include "vori/itn/ja/Normalize.h"

#include <gtest/gtest.h>

namespace vori::itn::ja {
namespace {

TEST(JapaneseNormalizeTest, RunsTheWholeChain) {
    struct Case {
        const char* text;
        const char* written;
    };
    // The step that reaches a number first decides its form: 第千二百 is written by the ordinal step
    // without a comma, while 三千円 waits for the last step and gets one.
    const Case cases[] = {
        {"三時十五分に二十五人が来た", "3時15分に25人が来た"},
        {"三分の一", "1/3"},
        {"三分の", "3分の"},
        {"三千円", "3,000円"},
        {"第千二百", "第1200"},
        {"二千二十四年三月五日月曜日", "2024年3月5日(月)"},
        {"マイナス二点五度", "-2.5度"},
        {"マイナス三", "マイナス3"},
        {"  一億二千万  ", "120,000,000"},
        {"3万円", "3万円"},
        {"二二点五", "二2.5"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::ja
