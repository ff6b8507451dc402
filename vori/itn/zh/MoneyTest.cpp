/*
 * Checks the money rewriter on amounts, eras and words that merely contain 元, then the decimal
 * amount formatter on its own.
 */
#include "vori/itn/zh/Money.h"

#include <gtest/gtest.h>

namespace vori::itn::zh {
namespace {

TEST(ChineseMoneyTest, WritesAmounts) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Small differences matter here: 三万元 keeps its 万, while 三万五元 gives ¥35000 because the final 五
    // counts thousands.
    const Case cases[] = {
        {"三元", "¥3"},
        {"花了五十元", "花了¥50"},
        {"一千元", "¥1000"},
        {"三亿元", "¥300000000"},
        {"三万元", "¥3万"},
        {"三万零元", "¥3万"},
        {"三万五千元", "¥35000"},
        {"三万五元", "¥35000"},
        {"一亿三万元", "¥100030000"},
        {"三点五元", "¥3.5"},
        {"三点五万元", "¥3.5万"},
        {"三点元", "¥三点"},
        {"五美元", "US$5"},
        {"五日元", "JPY¥5"},
        {"十英镑", "£10"},
        {"二十欧元", "€20"},
        {"一万韩元", "₩1万"},
        {"一百印度卢布", "₹100"},
        {"二二元", "¥二二"},
        {"公元", "公元"},
        {"公元前", "公元前"},
        {"纪元", "纪元"},
        {"单元", "单元"},
        {"元旦", "元旦"},
        {"美元汇率", "美元汇率"},
        {"3元", "3元"},
        {"3千元", "3千元"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(money::process(c.text), c.written);
    }
}

TEST(ChineseMoneyTest, FormatsDecimalAmounts) {
    // 零 counts as a digit after the point, so 零五 gives 05.
    EXPECT_EQ(money::format_money_decimal(U"十二点零五"), "12.05");
    EXPECT_EQ(money::format_money_decimal(U"三點五萬"), "3.5萬");
    // An amount needs both an integer before the point and a digit after it.
    EXPECT_EQ(money::format_money_decimal(U"点五"), std::nullopt);
    EXPECT_EQ(money::format_money_decimal(U"三点"), std::nullopt);
}

}  // namespace
}  // namespace vori::itn::zh
